/*
 * Supplies the wall-clock time in several units, all read through WallNow, so one fixed test time
 * changes every unit together.
 */
#include "internal/pkg/thirdparty/clock.h"

#include <atomic>

namespace thirdparty {
namespace {

// System-clock ticks since the epoch; zero means the real clock is used.
std::atomic<std::chrono::system_clock::rep> gFixed{0};

}  // namespace

std::chrono::system_clock::time_point WallNow() {
  const auto fixed = gFixed.load(std::memory_order_relaxed);
  if (fixed != 0) {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(fixed));
  }
  return std::chrono::system_clock::now();
}

std::int64_t UnixSeconds() {
  // The cast cuts off the fraction: 1999 ms after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch())
      .count();
}

std::int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(WallNow().time_since_epoch())
      .count();
}

// Passing the epoch itself stores zero and so brings the real clock back.
void SetWallClockForTest(std::chrono::system_clock::time_point t) {
  gFixed.store(t.time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace thirdparty
