// A small Nacos naming client over the naming service's HTTP open API
// (/v1/ns/instance/list, /v1/ns/instance): select the instances of a service,
// follow a service by polling it every listen interval (the callback receives the
// full instance list whenever it changed), cancel that, register and deregister an
// instance. Creating a client makes no request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drovan/error.h"

namespace drovan::registry::nacos {

inline constexpr std::string_view kDefaultGroup = "DEFAULT_GROUP";
inline constexpr std::string_view kErrInstanceListEmpty = "instance list is empty!";

struct ClientConfig {
  std::uint64_t TimeoutMs = 10000;       // one request
  std::uint64_t ListenInterval = 30000;  // ms between two polls of a followed service
  std::string NamespaceId;
  // Hand an empty instance list to subscribers (otherwise an empty answer is ignored).
  bool UpdateCacheWhenEmpty = false;
};

struct ServerConfig {
  std::string Scheme = "http";
  std::string IpAddr;
  std::uint64_t Port = 8848;
  std::string ContextPath = "/nacos";
};

struct Instance {
  std::string InstanceId;
  std::string Ip;
  std::uint64_t Port = 0;
  double Weight = 0;
  bool Healthy = false;
  bool Enable = false;
  bool Ephemeral = false;
  std::string ClusterName;
  std::string ServiceName;
  std::map<std::string, std::string> Metadata;

  friend bool operator==(const Instance&, const Instance&) = default;
};

struct SelectInstancesParam {
  std::vector<std::string> Clusters;
  std::string ServiceName;
  std::string GroupName;  // "" = DEFAULT_GROUP
  bool HealthyOnly = false;
};

using SubscribeCallback =
    std::function<void(const std::vector<Instance>& services, const Error* err)>;

struct SubscribeParam {
  std::string ServiceName;
  std::vector<std::string> Clusters;
  std::string GroupName;
  SubscribeCallback Callback;
};

struct RegisterInstanceParam {
  std::string Ip;
  std::uint64_t Port = 0;
  double Weight = 0;
  bool Enable = false;
  bool Healthy = false;
  std::map<std::string, std::string> Metadata;
  std::string ClusterName;
  std::string ServiceName;
  std::string GroupName;
  bool Ephemeral = false;
};

struct DeregisterInstanceParam {
  std::string Ip;
  std::uint64_t Port = 0;
  std::string Cluster;
  std::string ServiceName;
  std::string GroupName;
  bool Ephemeral = false;
};

class NamingClient : public std::enable_shared_from_this<NamingClient> {
 public:
  // Needs at least one server; polls run on ex.
  static Result<std::shared_ptr<NamingClient>> New(ClientConfig config,
                                                   std::vector<ServerConfig> servers,
                                                   boost::asio::any_io_executor ex);
  ~NamingClient();

  // The instances that are enabled, of weight above 0 and whose health equals
  // HealthyOnly; none: "instance list is empty!".
  boost::asio::awaitable<Result<std::vector<Instance>>> SelectInstances(
      const SelectInstancesParam& param);
  // Starts following the service; the id cancels it.
  Result<std::uint64_t> Subscribe(const SubscribeParam& param);
  Status Unsubscribe(std::uint64_t id);
  boost::asio::awaitable<Result<bool>> RegisterInstance(const RegisterInstanceParam& param);
  boost::asio::awaitable<Result<bool>> DeregisterInstance(const DeregisterInstanceParam& param);

 private:
  struct Impl;
  explicit NamingClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovan::registry::nacos
