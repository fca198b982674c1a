/*
 * Builds one registry of five metrics per process and publishes it through an atomic pointer. The
 * first Init fills a State, registers its collectors and stores the pointer as its last step, so
 * recorders and Exposition see either null or a finished State. Each request-duration overload
 * reduces its error argument to a bool and ends in Observe. With open false, observations are
 * dropped while Exposition still prints the registry.
 */
#include "internal/pkg/prometheus/prometheus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace prom {
namespace {

// Upper bounds in milliseconds, in ascending order. Buckets are cumulative: 12 is above 10, so it
// counts in 50 and every wider bucket.
const std::vector<double> kDurationBuckets = {1,   5,   10,  50,   100,  200,
                                              300, 400, 500, 1000, 2000, 5000};

// The strings are label values that Observe passes on as views, so they must not change once the
// State is published.
struct State {
  std::string server, mode, host;
  bool open = false;
  Registry registry;
  std::shared_ptr<CounterVec> requestTotal;
  std::shared_ptr<HistogramVec> requestDuration;
  std::shared_ptr<SummaryVec> requestQuantile;
};

std::once_flag initOnce;
// Written only inside call_once; callers read it after call_once returns, which orders the read
// after the write.
runtime::Status initResult;
std::atomic<State*> state{nullptr};  // set once by Init, never freed

runtime::Status Build(State& s, std::string_view ns) {
  // The metric names take their subsystem from here, so s.server has to be set before Build runs.
  const std::string& sub = s.server;
  s.requestTotal = std::make_shared<CounterVec>(
      Opts{std::string(ns), sub, "request_total",
           "请求总数量; server-服务名称, mode-运行模式, code-请求结果, method-请求接口, "
           "host-主机ip"},
      std::vector<std::string>{"server", "mode", "code", "method", "host"});
  // Label values are matched by position: the array in Observe must keep this order of server,
  // mode, method, host, error.
  s.requestDuration = std::make_shared<HistogramVec>(
      Opts{std::string(ns), sub, "request_duration",
           "请求延迟，单位ms; server-服务名称, mode-运行模式, method-请求接口, host-主机ip"},
      kDurationBuckets, std::vector<std::string>{"server", "mode", "method", "host", "error"});
  s.requestQuantile = std::make_shared<SummaryVec>(
      SummaryOpts{.opts = Opts{std::string(ns), sub, "request_quantile",
                               "请求中位数，单位ms; server-服务名称, mode-运行模式, "
                               "method-请求接口, host-主机ip"},
                  .objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}},
      std::vector<std::string>{"server", "mode", "method", "host"});
  auto current = std::make_shared<GaugeFunc>(
      Opts{std::string(ns), sub, "currrently_concurrency", "Currently handling requests"},
      [] { return 0.0; });
  auto peak = std::make_shared<GaugeFunc>(
      Opts{std::string(ns), sub, "peak_concurrency", "Peak HTTP requests concurrency"},
      [] { return 0.0; });
  for (std::shared_ptr<Collector> c :
       {std::shared_ptr<Collector>(s.requestTotal), std::shared_ptr<Collector>(s.requestDuration),
        std::shared_ptr<Collector>(s.requestQuantile), std::shared_ptr<Collector>(current),
        std::shared_ptr<Collector>(peak)}) {
    // The first refusal ends Build; InitWithHost then drops the whole State, so a half-filled
    // registry is never published.
    if (auto st = s.registry.Register(c); !st) return st;
  }
  return runtime::Ok();
}

void Observe(std::string_view method, bool failed, std::int64_t v) {
  State* s = state.load(std::memory_order_acquire);
  if (!s || !s->open) return;
  // Views into State and the caller's text, so no label string is built per request.
  const std::array<std::string_view, 5> labels = {s->server, s->mode, method, s->host,
                                                  failed ? "true" : "false"};
  s->requestDuration->WithLabelValues(labels).Observe(static_cast<double>(v));
}

}  // namespace

std::string Valid(std::string_view str) {
  std::string out;
  for (char c : str) {
    // Compares single bytes, so each byte of a multi-byte UTF-8 character falls outside the ranges
    // and is dropped.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
  }
  return out;
}

std::string OutboundIPv4(std::string_view probe) {
  std::string fallback = "127.0.0.1";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  // inet_pton needs zero-terminated text, hence the copy. It accepts numeric addresses only, so a
  // host name gives the fallback.
  if (inet_pton(AF_INET, std::string(probe).c_str(), &to.sin_addr) != 1) return fallback;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fallback;
  std::string out = fallback;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a UDP socket only picks the route and the local address.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
  }
  ::close(fd);
  return out;
}

runtime::Status InitWithHost(std::string_view ns, std::string_view subsystem, std::string_view m,
                             bool o, const std::function<std::string()>& host) {
  // Concurrent callers wait here for the first one. A failed Build returns normally, which still
  // counts as done, so it is not retried.
  std::call_once(initOnce, [&] {
    auto s = std::make_unique<State>();
    s->host = host ? host() : OutboundIPv4();
    s->server = Valid(subsystem);
    s->mode = std::string(m);
    s->open = o;
    initResult = Build(*s, ns);
    if (!initResult) {
      initResult = runtime::Fail(
          initResult.error().Wrap("prometheus namespace \"" + std::string(ns) + "\": "));
      return;
    }
    // Release pairs with the acquire loads in Observe and Exposition: a thread that sees the
    // pointer also sees everything written to the State before.
    state.store(s.release(), std::memory_order_release);
  });
  return initResult;
}

runtime::Status Init(std::string_view ns, std::string_view subsystem, std::string_view m, bool o) {
  return InitWithHost(ns, subsystem, m, o, [] { return OutboundIPv4(); });
}

void ObserveRequestDurationHistogram(std::string_view method, std::int64_t v) {
  Observe(method, false, v);
}

void ObserveRequestDurationHistogramWithError(std::string_view method, bool failed,
                                              std::int64_t v) {
  Observe(method, failed, v);
}

void ObserveRequestDurationHistogramWithError(std::string_view method,
                                              const std::optional<runtime::Error>& err,
                                              std::int64_t v) {
  Observe(method, err.has_value(), v);
}

void ObserveRequestDurationHistogramWithError(std::string_view method, const runtime::Status& err,
                                              std::int64_t v) {
  // A Status holds a value on success, the reverse of the optional error above, hence the
  // negation.
  Observe(method, !err.has_value(), v);
}

std::string Exposition() {
  State* s = state.load(std::memory_order_acquire);
  return s ? s->registry.Exposition() : std::string();
}

}  // namespace prom
