// The client's options and their defaults.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drovan/context.h"
#include "drovan/error.h"
#include "drovan/registry.h"

namespace drovan {

// Picks one instance for a call.
class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual Result<ServiceInfo> Next(const Context& ctx, const std::vector<ServiceInfo>& services,
                                   std::string_view serviceMethod) = 0;
};

// No instances: "service list is empty"; one: that one; otherwise the instance at
// (now in Unix microseconds) modulo the count.
class DefaultBalancer : public Balancer {
 public:
  using MicrosClock = std::function<std::int64_t()>;
  explicit DefaultBalancer(MicrosClock nowMicros = {});
  Result<ServiceInfo> Next(const Context& ctx, const std::vector<ServiceInfo>& services,
                           std::string_view serviceMethod) override;

 private:
  MicrosClock now_;
};

class Options {
 public:
  Options();

  std::shared_ptr<Registry> registry;  // default: an empty DefaultRegistry
  std::shared_ptr<Balancer> balancer;  // default: DefaultBalancer
  // Heartbeat period of each connection; zero or less: no heartbeat.
  std::chrono::milliseconds heartbeatInterval{std::chrono::seconds(60)};
  // Capacity of each connection's send queue.
  int maxConcurrentRequests = 1024;
  // Where connections run (default: the process runtime).
  boost::asio::any_io_executor executor;

  const std::shared_ptr<Registry>& GetRegistry() const { return registry; }
  const std::shared_ptr<Balancer>& GetBalancer() const { return balancer; }
  std::chrono::milliseconds GetHeartbeatInterval() const { return heartbeatInterval; }
  int GetMaxConcurrentRequests() const { return maxConcurrentRequests; }
};

using Option = std::function<void(Options&)>;

Option WithRegistry(std::shared_ptr<Registry> registry);
Option WithBalancer(std::shared_ptr<Balancer> balancer);
Option WithHeartbeatInterval(std::chrono::milliseconds interval);
Option WithMaxConcurrentRequests(int n);
Option WithExecutor(boost::asio::any_io_executor ex);

// The defaults with the given options applied in order.
Options NewOptions(const std::vector<Option>& opts);

}  // namespace drovan
