#include "internal/app/http_listeners.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/metrics.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/runtime/io.h"
#include "internal/server/http_server.h"

namespace app {

namespace {

namespace asio = boost::asio;

// The servers run until the process ends; they are kept here, never destroyed.
std::mutex gMu;
std::vector<std::shared_ptr<server::HTTPServer>>& Servers() {
  static auto* s = new std::vector<std::shared_ptr<server::HTTPServer>>();
  return *s;
}

const server::RouteTable& MetricsRoutes() {
  static const server::RouteTable* table = [] {
    auto* t = new server::RouteTable();
    t->Handle(std::string(prom::kMetricsPath),
              [](const server::HTTPRequest&, server::HTTPResponse& w) -> asio::awaitable<void> {
                w.SetHeader("Content-Type", std::string(prom::kTextContentType));
                w.body = prom::Exposition();
                co_return;
              });
    return t;
  }();
  return *table;
}

// Listens at once (so a failure is known before start-up goes on) and serves from a
// task of its own whose end is only logged. `name` is a literal: the task guard keeps it.
runtime::Result<std::uint16_t> Open(const server::RouteTable& routes, server::HTTPServerOptions opt,
                                    const char* name) {
  auto& io = runtime::Io();
  auto srv = server::HTTPServer::New(io.executor(), routes, std::move(opt));
  if (auto st = srv->Listen(); !st) return runtime::Fail(st.error());
  {
    std::lock_guard lk(gMu);
    Servers().push_back(srv);
  }
  runtime::Spawn(
      io.executor(),
      [](std::shared_ptr<server::HTTPServer> s, std::string n) -> asio::awaitable<void> {
        auto st = co_await s->Serve();
        if (!st) logging::Warn(n + " ended", {{"error", st.error().message()}});
      }(srv, std::string(name)),
      name);
  return srv->Port();
}

}  // namespace

runtime::Result<std::uint16_t> StartMetricsListener(std::uint16_t port) {
  server::HTTPServerOptions opt;
  opt.port = port;
  return Open(MetricsRoutes(), std::move(opt), "metrics listener");
}

runtime::Result<std::uint16_t> StartHTTPListener(std::uint16_t port, std::uint64_t maxBodyBytes) {
  server::HTTPServerOptions opt;
  opt.port = port;
  opt.maxBodyBytes = maxBodyBytes;
  return Open(server::Routes(), std::move(opt), "http listener");
}

}  // namespace app
