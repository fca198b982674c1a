/*
 * Counts registrations per client address in one Redis hash and empties it once a day from a
 * background task. A caller can read and increment in separate calls, or let AdmitIPReg do both as
 * one step when a limit must hold. The counts live in Redis, so they survive a restart of the
 * process. The default instance takes its connection when it is made, so the business Redis has to
 * be open first.
 */
#include "internal/env/ipblocker.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "internal/env/env.h"
#include "internal/env/subscriber.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/runtime/io.h"
#include "utils/decimal.h"

namespace env {

namespace asio = boost::asio;
using runtime::Fail;

namespace {

constexpr const char* kHash = "regusers";

// Null at first; the holder is never freed, so it can still be read during exit.
std::shared_ptr<UserRegistrationsIPBlocker>& Default() {
  static auto* p = new std::shared_ptr<UserRegistrationsIPBlocker>();
  return *p;
}

}  // namespace

// Keeps the default system clock. Its sleep always reports true, so the reset loop ends by itself
// only with an injected clock.
WallClock WallClock::Real() {
  WallClock c;
  c.sleep = [](std::chrono::system_clock::duration d) -> asio::awaitable<bool> {
    co_await Sleep(d);
    co_return true;
  };
  return c;
}

// For 2 May 15:30 this gives 3 May 00:00; exactly at midnight the result is a full day ahead,
// never zero away. The -1 lets mktime work out whether daylight saving applies at midnight instead
// of taking it from t.
std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::hours(24);
}

UserRegistrationsIPBlocker::UserRegistrationsIPBlocker(std::shared_ptr<redis::Client> business)
    : redis_(std::move(business)) {}

asio::awaitable<runtime::Result<std::int64_t>> UserRegistrationsIPBlocker::IPRegCount(
    std::uint32_t ip) {
  auto v = co_await redis_->HGet(kHash, std::to_string(ip));
  if (!v) {
    if (redis::IsNil(v.error())) co_return 0;
    co_return Fail(v.error());
  }
  auto n = utils::ParseDecimal<std::int64_t>(*v);
  if (!n) {
    co_return Fail(fmt::format(
        "strconv.Atoi: parsing \"{}\": {}", *v,
        n.error() == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  co_return *n;
}

asio::awaitable<runtime::Status> UserRegistrationsIPBlocker::IncrIPReg(std::uint32_t ip) {
  // Redis creates a missing hash or field at 0, so the first registration after a reset gives 1.
  auto r = co_await redis_->HIncrBy(kHash, std::to_string(ip), 1);
  if (!r) co_return Fail(r.error());
  co_return runtime::Ok();
}

// With limit 3, a stored 2 becomes 3 and is admitted, and the next call finds 3 and is refused
// without counting. An absent field counts as 0, so a limit of 0 refuses everyone.
asio::awaitable<runtime::Result<bool>> UserRegistrationsIPBlocker::AdmitIPReg(std::uint32_t ip,
                                                                           std::int64_t limit) {
  // Read, compare and increment in one script, so no other command runs in between.
  static constexpr const char* kAdmit =
      "local v = redis.call('HGET', KEYS[1], ARGV[1])\n"
      "local n = 0\n"
      "if v then\n"
      "  n = tonumber(v)\n"
      "  if n == nil or n ~= math.floor(n) then\n"
      "    return redis.error_reply('strconv.Atoi: parsing \"' .. v .. '\": invalid syntax')\n"
      "  end\n"
      "end\n"
      "if n >= tonumber(ARGV[2]) then return 0 end\n"
      "redis.call('HINCRBY', KEYS[1], ARGV[1], 1)\n"
      "return 1\n";
  // The "1" says that one key follows; the address and the limit after it become ARGV[1] and
  // ARGV[2].
  std::vector<std::string> argv{"EVAL", kAdmit, "1", kHash, std::to_string(ip),
                                std::to_string(limit)};
  auto r = co_await redis_->Do(std::move(argv));
  auto n = redis::AsInteger(std::move(r));
  if (!n) co_return Fail(n.error());
  co_return *n == 1;
}

void UserRegistrationsIPBlocker::StartDailyReset(asio::any_io_executor ex, WallClock clock) {
  runtime::Spawn(ex, ResetLoop(std::move(clock)), "registration counter reset");
}

asio::awaitable<void> UserRegistrationsIPBlocker::ResetLoop(WallClock clock) {
  // Keeps the object alive while the loop runs. It is taken when the spawned task first runs, so
  // the object must be owned by a shared_ptr until then.
  auto self = shared_from_this();
  auto now = clock.now();
  std::chrono::system_clock::duration wait = NextLocalMidnight(now) - now;
  for (;;) {
    bool go = co_await clock.sleep(wait);
    if (!go) break;
    std::vector<std::string> keys{kHash};
    auto r = co_await redis_->Del(std::move(keys));
    // A failed delete is only logged: the old counts stay and keep growing until the next day's
    // attempt.
    if (!r) {
      std::vector<logging::Field> fields{{"error", r.error().message()}};
      logging::Log(logging::Level::Error, "failed to delete user registrations redis counter",
                   fields);
    }
    wait = std::chrono::hours(24);
  }
}

void InitUserRegistrationsIPBlocker() {
  auto b = std::make_shared<UserRegistrationsIPBlocker>(GetBusinessRedisConn());
  b->StartDailyReset(runtime::Io().executor());
  Default() = std::move(b);
}

const std::shared_ptr<UserRegistrationsIPBlocker>& DefaultUserRegistrationsIPBlocker() {
  return Default();
}

}  // namespace env
