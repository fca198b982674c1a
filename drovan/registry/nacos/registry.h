// The registry over a Nacos naming service: the first lookup of a service asks for
// its healthy instances (concurrent first lookups share that one query; a failed
// one is not kept), caches the enabled ones and follows the service by subscription.
// Lists live in a map under one mutex; instances in a 256-entry LRU cache.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "drovan/registry.h"
#include "drovan/registry/nacos/naming_client.h"
#include "drovan/util/lru.h"

namespace drovan::registry::nacos {

class Registry : public drovan::Registry {
 public:
  // The naming client from the pair (no request is made); its failure is returned.
  static Result<std::shared_ptr<Registry>> New(ClientConfig config,
                                               std::vector<ServerConfig> servers,
                                               boost::asio::any_io_executor ex = {});
  ~Registry() override;

  boost::asio::awaitable<Status> Deregister(const ServiceInfo& instance) override;
  std::optional<ServiceInfo> GetService(std::string_view serviceName,
                                        std::string_view serviceAddr) override;
  boost::asio::awaitable<std::vector<ServiceInfo>> GetServices(
      const std::string& serviceName) override;
  void OnChange(OnChangeFunc callback) override;
  boost::asio::awaitable<void> Range(const RangeFunc& visitor) override;
  boost::asio::awaitable<Status> Register(const ServiceInfo& instance) override;
  void Stop() override;

 private:
  struct Entry;
  explicit Registry(std::shared_ptr<NamingClient> client);
  boost::asio::awaitable<Result<std::vector<ServiceInfo>>> Fetch(const std::string& name);
  void Subscribe(const std::string& name);
  void OnPush(const std::string& name, const std::vector<Instance>& instances);
  std::vector<ServiceInfo> Enabled(const std::string& name, const std::vector<Instance>& list);

  std::shared_ptr<NamingClient> client_;
  std::string cluster_;  // nothing sets it
  boost::asio::any_io_executor ex_;
  std::mutex mu_;  // guards nameCache_, subscribeParams_, onChange_
  std::unordered_map<std::string, std::shared_ptr<Entry>> nameCache_;
  util::Lru<std::string, ServiceInfo> addrCache_{256};
  std::vector<std::pair<std::string, std::uint64_t>> subscribeParams_;
  OnChangeFunc onChange_;
};

// Request time-out 10 s, listen interval 30 s, the namespace, the cache updated even
// by an empty list; one server serviceAddr:serverPort under "/nacos".
Result<std::shared_ptr<Registry>> NewRegistryWithDefaultConfig(std::string namespaceID,
                                                               std::string serviceAddr,
                                                               std::uint64_t serverPort);
Result<std::shared_ptr<Registry>> NewRegistry(ClientConfig config,
                                              std::vector<ServerConfig> servers);

// The change events between two lists: one join event (new keys) and then one leave
// event (keys gone), each only when not empty.
std::vector<ServiceChanged> ServicesDiffSet(const std::vector<ServiceInfo>& oldList,
                                            const std::vector<ServiceInfo>& newList);

}  // namespace drovan::registry::nacos
