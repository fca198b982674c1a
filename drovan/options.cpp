/*
 * Assembles the client's settings: the constructor fills in defaults, each With function returns a
 * closure that overwrites one field, and NewOptions runs the closures over a fresh Options, so the
 * last one given for a field wins. The default balancer, which spreads calls by the clock, is here
 * too.
 */
#include "drovan/options.h"

#include "drovan/default_registry.h"
#include "internal/pkg/runtime/io.h"

namespace drovan {

DefaultBalancer::DefaultBalancer(MicrosClock nowMicros) : now_(std::move(nowMicros)) {
  // Calling an empty std::function throws, so a missing clock is replaced here once and Next needs
  // no check.
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

Result<ServiceInfo> DefaultBalancer::Next(const Context&, const std::vector<ServiceInfo>& services,
                                          std::string_view) {
  if (services.empty()) return Fail(std::string(kErrServiceListEmpty));
  if (services.size() == 1) return services.front();
  // Unsigned, so the index stays in range for any clock value: 1000001 with 3 instances picks
  // index 2.
  auto n = static_cast<std::uint64_t>(now_());
  return services[n % services.size()];
}

Options::Options()
    : registry(std::make_shared<DefaultRegistry>()),
      balancer(std::make_shared<DefaultBalancer>()),
      executor(runtime::Io().executor()) {}

Option WithRegistry(std::shared_ptr<Registry> registry) {
  return [r = std::move(registry)](Options& o) { o.registry = r; };
}
Option WithBalancer(std::shared_ptr<Balancer> balancer) {
  return [b = std::move(balancer)](Options& o) { o.balancer = b; };
}
Option WithHeartbeatInterval(std::chrono::milliseconds interval) {
  return [interval](Options& o) { o.heartbeatInterval = interval; };
}
Option WithMaxConcurrentRequests(int n) {
  return [n](Options& o) { o.maxConcurrentRequests = n; };
}
Option WithExecutor(boost::asio::any_io_executor ex) {
  return [ex = std::move(ex)](Options& o) { o.executor = ex; };
}

Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  for (const auto& apply : opts) {
    if (apply) apply(o);
  }
  return o;
}

}  // namespace drovan
