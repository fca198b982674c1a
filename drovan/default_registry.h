// A static table of instances filled by its owner; the client's default registry.
// One reader/writer lock guards both maps; the change callback runs while the
// write lock is held, so it must not call back into the same registry.
#pragma once

#include <shared_mutex>
#include <unordered_map>

#include "drovan/registry.h"

namespace drovan {

class DefaultRegistry : public Registry {
 public:
  using ServiceMap = std::unordered_map<std::string, std::vector<ServiceInfo>>;

  // Each instance keeps its Key, or gets Name "@" Addr; no change events.
  explicit DefaultRegistry(const std::vector<ServiceInfo>& instances = {});

  boost::asio::awaitable<Status> Deregister(const ServiceInfo& instance) override;
  std::optional<ServiceInfo> GetService(std::string_view serviceName,
                                        std::string_view serviceAddr) override;
  boost::asio::awaitable<std::vector<ServiceInfo>> GetServices(
      const std::string& serviceName) override;
  void OnChange(OnChangeFunc callback) override;
  boost::asio::awaitable<void> Range(const RangeFunc& visitor) override;
  boost::asio::awaitable<Status> Register(const ServiceInfo& instance) override;
  void Stop() override;

  // Replaces the table and rebuilds the address index; no events.
  void SetServices(ServiceMap services);
  // Nothing happens unless name and address are both non-empty; fires one join event.
  void AddService(const std::string& name, const std::string& addr,
                  const std::map<std::string, std::string>& meta = {}, std::string key = {});
  // Removes the service; fires one leave event with what was removed (maybe nothing).
  void DelServices(const std::string& name);

  // The synchronous forms of GetServices and Range.
  std::vector<ServiceInfo> Services(const std::string& serviceName) const;
  void Visit(const RangeFunc& visitor) const;

 private:
  void AddLocked(ServiceInfo info);

  mutable std::shared_mutex mu_;
  OnChangeFunc onChange_;
  std::unordered_map<std::string, ServiceInfo> servicesAddr_;
  ServiceMap services_;
};

}  // namespace drovan
