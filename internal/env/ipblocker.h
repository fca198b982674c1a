// Registrations per client address, counted in the business Redis hash
// "regusers" (field: the address as the decimal text of its u32 value) and reset
// every day at local midnight.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/env/redis/client.h"
#include "internal/pkg/runtime/error.h"

namespace env {

// Wall time and sleeping, injectable where a rule counts days.
struct WallClock {
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Sleeps `d`; false ends the task that sleeps.
  std::function<boost::asio::awaitable<bool>(std::chrono::system_clock::duration)> sleep;
  static WallClock Real();
};

// Local midnight of the day of `t`, plus 24 hours.
std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point t);

class UserRegistrationsIPBlocker : public std::enable_shared_from_this<UserRegistrationsIPBlocker> {
 public:
  explicit UserRegistrationsIPBlocker(std::shared_ptr<redis::Client> business);

  // Registrations from `ip` since the last reset: 0 without error when none was
  // counted; a stored value that is not a number is an error.
  boost::asio::awaitable<runtime::Result<std::int64_t>> IPRegCount(std::uint32_t ip);
  boost::asio::awaitable<runtime::Status> IncrIPReg(std::uint32_t ip);
  // One atomic step on the server: false when `ip` already counts `limit` or more, else the
  // count grows by one and true. Concurrent callers never pass the limit together.
  boost::asio::awaitable<runtime::Result<bool>> AdmitIPReg(std::uint32_t ip, std::int64_t limit);

  // Deletes the hash at the next local midnight and every 24 hours after.
  void StartDailyReset(boost::asio::any_io_executor ex, WallClock clock = WallClock::Real());

 private:
  boost::asio::awaitable<void> ResetLoop(WallClock clock);
  std::shared_ptr<redis::Client> redis_;
};

// The process's counter on the business Redis, with its daily reset running.
void InitUserRegistrationsIPBlocker();
// Null until InitUserRegistrationsIPBlocker ran.
const std::shared_ptr<UserRegistrationsIPBlocker>& DefaultUserRegistrationsIPBlocker();

}  // namespace env
