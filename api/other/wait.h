// A wait of the account steps that tests may shorten: read and set from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace api::other {

class WaitSetting {
 public:
  explicit WaitSetting(std::chrono::steady_clock::duration d) : ns_(Ns(d)) {}
  std::chrono::steady_clock::duration Get() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::nanoseconds(ns_.load(std::memory_order_relaxed)));
  }
  void Set(std::chrono::steady_clock::duration d) { ns_.store(Ns(d), std::memory_order_relaxed); }

 private:
  static std::int64_t Ns(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  std::atomic<std::int64_t> ns_;
};

}  // namespace api::other
