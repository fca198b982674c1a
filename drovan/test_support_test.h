// Shared pieces of the framework's tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "drovan/util/logger.h"
#include "internal/pkg/runtime/io.h"

namespace drovan::testkit {

// Runs aw on the process runtime and waits for its result.
template <class T>
T RunCo(boost::asio::awaitable<T> aw) {
  runtime::Io().Start();
  auto f = boost::asio::co_spawn(runtime::Io().executor(), std::move(aw), boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    std::abort();
  }
  return f.get();
}

class CaptureLogger : public util::Logger {
 public:
  void Write(std::string_view level, std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + " " + std::string(text));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Joined() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a capturing logger for the scope.
struct ScopedCapture {
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  ScopedCapture() { util::SetLogger(log); }
  ~ScopedCapture() { util::SetLogger(nullptr); }
};

// Polls cond for up to 10 s (a condition that a background task makes true).
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace drovan::testkit
