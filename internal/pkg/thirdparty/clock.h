// The wall clock of the timestamps adapters send to channels and sign; tests fix it.
#pragma once

#include <chrono>
#include <cstdint>

namespace thirdparty {

std::chrono::system_clock::time_point WallNow();
// Unix time of WallNow in whole seconds, milliseconds and nanoseconds.
std::int64_t UnixSeconds();
std::int64_t UnixMillis();
std::int64_t UnixNanos();

// Tests: WallNow gives `t` from now on; the epoch (a zero time point) restores the real clock.
// Set while no verification runs.
void SetWallClockForTest(std::chrono::system_clock::time_point t);

}  // namespace thirdparty
