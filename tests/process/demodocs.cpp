// The outside HTTP documents of the demo: every file of a directory at "/<name>", and
// "ipgroup.json" also at "/ipgroup" (the hall IP-group address takes the hall id as a query).
//   demodocs PORT DIR
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "internal/pkg/runtime/io.h"
#include "internal/server/http_server.h"

namespace {

// A file that cannot be opened gives an empty string, so its route answers with an empty body
// rather than an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Serve(server::RouteTable& routes, std::string path, std::filesystem::path file) {
  routes.Handle(
      std::move(path),
      [file](const server::HTTPRequest&, server::HTTPResponse& w) -> boost::asio::awaitable<void> {
        // The file is read anew on each request, so edits show up without a restart.
        w.body = ReadFile(file);
        co_return;
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: demodocs PORT DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  server::RouteTable routes;
  // The directory is listed once and without descending into subdirectories. A file added later
  // has no route until the next start.
  for (const auto& e : fs::directory_iterator(argv[2])) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    Serve(routes, "/" + name, e.path());
    if (name == "ipgroup.json") Serve(routes, "/ipgroup", e.path());
  }
  auto& io = runtime::Io();
  io.Start();
  server::HTTPServerOptions opt;
  opt.address = "127.0.0.1";
  opt.port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  auto srv = server::HTTPServer::New(io.executor(), routes, opt);
  if (auto st = srv->Listen(); !st) {
    std::fprintf(stderr, "demodocs: %s\n", st.error().message().c_str());
    return 1;
  }
  auto done = boost::asio::co_spawn(io.executor(), srv->Serve(), boost::asio::use_future);
  std::printf("documents on http://127.0.0.1:%u/\n", srv->Port());
  // Output to a pipe is normally buffered, so without the flush a waiting script might not see the
  // address.
  std::fflush(stdout);
  std::promise<void> stop;
  boost::asio::signal_set signals(io.context(), SIGINT, SIGTERM);
  // The handler runs on the io context, not inside the signal itself, so it may set the promise
  // that main waits for.
  signals.async_wait([&](auto, int) { stop.set_value(); });
  stop.get_future().wait();
  srv->Shutdown();
  // The accept loop must end while the io runtime still runs; stopping that first could leave this
  // future waiting for good.
  done.wait();
  io.Stop();
  return 0;
}
