// The platform simulator for the demo: a center and its parent on loopback.
//   platformsim [center-port [parent-port [hall-id:port ...]]]
// The center listens on 9100 (the sample configuration's) unless told otherwise, the
// parent on a free port; halls are announced at 127.0.0.1 with the given port.
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "internal/pkg/runtime/io.h"
#include "tests/platform/platformsim.h"

int main(int argc, char** argv) {
  auto port = [&](int i, std::uint16_t def) -> std::uint16_t {
    return argc > i ? static_cast<std::uint16_t>(std::strtoul(argv[i], nullptr, 10)) : def;
  };
  platformsim::Parent::Options popt;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    std::size_t at = a.find(':');
    if (at == std::string::npos) {
      std::fprintf(stderr, "bad hall %s (want id:port)\n", argv[i]);
      return 2;
    }
    popt.halls.push_back({static_cast<std::uint32_t>(std::stoul(a.substr(0, at))), 5, 0x7F000001,
                          static_cast<std::uint16_t>(std::stoul(a.substr(at + 1)))});
  }
  runtime::IoRuntime io(2, 1);
  io.Start();
  platformsim::Center::Options copt;
  copt.parentPass = "demo-parent-pass";  // the parent takes any password
  auto pf = platformsim::Platform::Start(io.executor(), std::move(copt), std::move(popt),
                                         port(1, 9100), port(2, 0));
  if (!pf) {
    std::fprintf(stderr, "platformsim: %s\n", pf.error().message().c_str());
    return 1;
  }
  std::printf("center 127.0.0.1:%u parent 127.0.0.1:%u\n", pf->center->Port(), pf->parent->Port());
  std::fflush(stdout);
  std::promise<void> stop;
  boost::asio::signal_set signals(io.context(), SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { stop.set_value(); });
  stop.get_future().wait();
  pf->Stop();
  io.Stop();
  return 0;
}
