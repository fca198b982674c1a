// loginsvr: the login server process. Start-up runs the subsystems' steps in order and
// stops the process with status 2 at the first that fails; an interrupt or termination
// signal after "start login success" stops the client listeners and ends with status 0.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>

#include "internal/app/app.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"

#ifndef LOGINSVR_VERSION
#define LOGINSVR_VERSION ""
#endif
#ifndef LOGINSVR_BUILDTIME
#define LOGINSVR_BUILDTIME ""
#endif

namespace {

constexpr const char* kVersion = LOGINSVR_VERSION;
constexpr const char* kBuildTime = LOGINSVR_BUILDTIME;
#if defined(__clang__)
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "g++ " __VERSION__;
#else
constexpr const char* kCompiler = "";
#endif

// Tasks are still running on the loop threads: leave without static destructors.
[[noreturn]] void Exit(int status) {
  logging::Sync();
  std::fflush(nullptr);
  std::_Exit(status);
}

// After the lines logged so far, as it happened.
[[noreturn]] void StartFailed(const std::string& text) {
  logging::Print(stderr, text + "\n");
  Exit(2);
}

}  // namespace

int main() {
  // A peer that went away must not end the process through a write.
  std::signal(SIGPIPE, SIG_IGN);

  app::Register();
  auto& io = runtime::Io();  // one loop thread per CPU
  io.Start();

  runtime::Status started;
  try {
    started = boost::asio::co_spawn(io.executor(), app::Start(), boost::asio::use_future).get();
  } catch (const std::exception& e) {
    StartFailed(std::string("start-up fault: ") + e.what());
  } catch (...) {
    StartFailed("start-up fault");
  }
  if (!started) StartFailed(started.error().message());

  // Installed only once start-up is done: a signal during start-up ends the process the
  // default way. Installed before "start login success", so a signal sent on seeing that
  // line is always caught. The set stays installed: a second signal is not acted on.
  boost::asio::signal_set signals(io.context(), SIGINT, SIGTERM);
  std::promise<void> stop;
  signals.async_wait([&stop](const boost::system::error_code&, int) { stop.set_value(); });

  logging::Info(std::string("version: ") + kVersion);
  logging::Info(std::string("buildtime: ") + kBuildTime);
  logging::Info(std::string("goversion: ") + kCompiler);
  logging::Info("start login success");
  stop.get_future().wait();

  app::Stop();
  logging::Info("stop login done");
  Exit(0);
}
