// loginclient: a game client for trying the login server by hand and loading it.
//   loginclient --tcp 127.0.0.1:8010 --user demo --password demo-pass
//   loginclient --ws 127.0.0.1:8011 --datatype 2
//   loginclient --tcp 127.0.0.1:8010 --guest 000102030405060708090A0B0C0D0E0F
//   loginclient --tcp 127.0.0.1:8010 --alloc-role Nick
//   loginclient --tcp 127.0.0.1:8010 --url login.example.com/tessim --query "openid=..."
//   loginclient --tcp 127.0.0.1:8010 --concurrency 256 --requests 200000
//   loginclient --tcp 127.0.0.1:8010 --idle 10000 --server-pid 1234
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/loginclient/httpload.h"
#include "tools/loginclient/load.h"
#include "tools/loginclient/options.h"
#include "tools/loginclient/packmix.h"
#include "tools/loginclient/session.h"

namespace asio = boost::asio;
using namespace loginclient;

namespace {

asio::awaitable<int> OneLogin(Options o) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await Conn::Open(ex, o.target, o.timeout);
  if (!c) {
    std::fprintf(stderr, "loginclient: %s\n", c.error().message().c_str());
    co_return 1;
  }
  std::printf("connected: %s\n", o.target.String().c_str());
  auto cv = co_await CheckVersion(**c, o.login, o.timeout);
  if (!cv) {
    std::fprintf(stderr, "loginclient: check version: %s\n", cv.error().message().c_str());
    co_return 1;
  }
  std::printf("%s\n", Describe(*cv).c_str());
  if (cv->Result != 0) co_return 1;
  if (!o.url.empty()) {
    gprotocol::Bytes post = WebPostBody(1, o.url, o.query);
    auto w = co_await WebPost(**c, std::move(post), o.timeout);
    (*c)->Close();
    if (!w) {
      std::fprintf(stderr, "loginclient: url request: %s\n", w.error().message().c_str());
      co_return 1;
    }
    std::printf("%s", Describe(*w).c_str());
    co_return w->Status() == 0 ? 0 : 3;
  }
  gprotocol::Message req = RequestMessage(o.login, cv->GUID);
  auto r = co_await Request(**c, std::move(req), o.timeout);
  (*c)->Close();
  if (!r) {
    std::fprintf(stderr, "loginclient: login: %s\n", r.error().message().c_str());
    co_return 1;
  }
  std::printf("%s", Describe(*r).c_str());
  co_return r->Succeeded() ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = ParseArgs(args);
  if (!parsed) {
    std::fprintf(stderr, "loginclient: %s\n\n%s", parsed.error().message().c_str(),
                 Usage().c_str());
    return 2;
  }
  Options o = std::move(*parsed);
  if (o.help) {
    std::printf("%s", Usage().c_str());
    return 0;
  }
  if (!o.config.empty()) {
    if (auto st = UsePackMix(o.config); !st) {
      std::fprintf(stderr, "loginclient: %s\n", st.error().message().c_str());
      return 2;
    }
  }

  if (o.concurrency > 0 || o.idle > 0) {
    auto limit = RaiseFileLimit();
    const std::size_t need = static_cast<std::size_t>(o.concurrency + o.idle) + 64;
    if (limit && *limit < need) {
      std::fprintf(stderr, "loginclient: open-file limit %zu is below the %zu needed\n", *limit,
                   need);
      return 2;
    }
  }

  if (o.concurrency > 0 && !o.httpPath.empty()) {
    std::printf("http load: %s%s, %d connections, %ld requests\n", o.target.String().c_str(),
                o.httpPath.c_str(), o.concurrency, o.requests);
    HttpLoadReport rep = RunHttpLoad(o);
    std::printf("%s%s", rep.open.Text().c_str(), rep.requests.Text().c_str());
    if (rep.refused.ok > 0) std::printf("%s", rep.refused.Text().c_str());
    std::fflush(stdout);
    return rep.open.Failed() + rep.requests.Failed() == 0 ? 0 : 3;
  }

  if (o.concurrency > 0) {
    std::printf("load: %s, %d connections, %ld check-version round trips, %ld logins\n",
                o.target.String().c_str(), o.concurrency, o.checkRequests, o.requests);
    LoadReport rep = RunLoad(o);
    std::printf("%s", rep.open.Text().c_str());
    if (o.checkRequests > 0) std::printf("%s", rep.check.Text().c_str());
    if (o.requests > 0) std::printf("%s", rep.login.Text().c_str());
    if (rep.refused.ok > 0) std::printf("%s", rep.refused.Text().c_str());
    if (o.heartbeatProbe || o.busyProbe) std::printf("%s", rep.heartbeat.Text().c_str());
    if (o.checkRequests > 0 && o.requests > 0 && rep.check.Rate() > 0) {
      std::printf("logins per check-version round trip: %.2f\n",
                  rep.login.Rate() / rep.check.Rate());
    }
    std::fflush(stdout);
    return rep.open.Failed() + rep.check.Failed() + rep.login.Failed() == 0 ? 0 : 3;
  }

  if (o.idle > 0) {
    IdleReport rep = RunIdle(o, [](const IdleReport& r) {
      std::printf("%s", r.open.Text().c_str());
      if (r.rssBeforeKiB && r.rssAfterKiB) {
        std::printf("server resident memory: %ld KiB before, %ld KiB with %zu idle connections\n",
                    *r.rssBeforeKiB, *r.rssAfterKiB, r.open.ok);
      }
      if (auto per = r.BytesPerConnection()) {
        std::printf("per idle connection: %.0f bytes (%.2f KiB)\n", *per, *per / 1024);
      }
      std::fflush(stdout);
    });
    return rep.open.Failed() == 0 ? 0 : 3;
  }

  asio::io_context io;
  auto fut = asio::co_spawn(io, OneLogin(o), asio::use_future);
  io.run();
  return fut.get();
}
