// Test users, device weights and the per-address registration counter against a
// real business Redis.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "internal/env/ipblocker.h"
#include "internal/env/redis/await.h"
#include "internal/env/testusers.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"
#include "tests/support/redis_server.h"

namespace env {
namespace {

namespace asio = boost::asio;
using redis::Await;

// gtest builds a new fixture for each test, so each gets its own Redis server with empty hashes.
// The client is declared after the server and is therefore destroyed before it.
class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Await(redis::Client::Open({.addr = server_.address()}, runtime::Io().executor()));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    redis_ = *c;
  }
  testsupport::RedisServer server_;
  std::shared_ptr<redis::Client> redis_;
};

// Tries up to 1500 times with 10 ms between, so about 15 s plus the time the predicate takes. The
// predicate may run many times, and callers use that to publish again on each try.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(StoresTest, TestUsersLoadAndReload) {
  // Ids are the field names; the values are ignored. Whitespace around a name must be trimmed, so
  // " 1001\r\n" counts as 1001.
  ASSERT_TRUE(server_.Command({"HSET", "testusers", " 1001\r\n", "x", "\t1002", "y"}).has_value());
  auto users = std::make_shared<TestUsers>(redis_);
  // Only the key of a configured entry matters: 2002 has the value 0 and is still a test user.
  Await(users->Load({{"2001", 1}, {"2002", 0}}));
  for (std::uint32_t id : {1001u, 1002u, 2001u, 2002u}) EXPECT_TRUE(users->IsTestUser(id)) << id;
  EXPECT_FALSE(users->IsTestUser(1003));

  users->StartSubscriber(runtime::Io().executor(), std::chrono::milliseconds(20));
  ASSERT_TRUE(server_.Command({"HDEL", "testusers", "\t1002"}).has_value());
  ASSERT_TRUE(server_.Command({"HSET", "testusers", "1003", "z"}).has_value());
  // Any message reloads; the configured ids go unless the hash holds them.
  ASSERT_TRUE(Eventually([&] {
    auto r = Await(redis_->Publish("updatetestusers", "anything"));
    return r.value_or(0) > 0 && !users->IsTestUser(2001);
  }));
  EXPECT_TRUE(Eventually([&] { return users->IsTestUser(1003); }));
  EXPECT_TRUE(users->IsTestUser(1001));
  EXPECT_FALSE(users->IsTestUser(1002));
  EXPECT_FALSE(users->IsTestUser(2002));
  users->Stop();
}

TEST_F(StoresTest, TestUserSubscriberLogsAndResubscribes) {
  auto users = std::make_shared<TestUsers>(redis_);
  Await(users->Load({}));
  logging::Capture cap;
  users->StartSubscriber(runtime::Io().executor(), std::chrono::milliseconds(20));
  // Waits until a message reaches a receiver, so that there is a subscription to cut.
  ASSERT_TRUE(
      Eventually([&] { return Await(redis_->Publish("updatetestusers", "1")).value_or(0) > 0; }));
  // Cuts only connections in subscriber mode; the one used for publishing stays up.
  ASSERT_TRUE(server_.Command({"CLIENT", "KILL", "TYPE", "pubsub"}).has_value());
  ASSERT_TRUE(Eventually(
      [&] { return cap.Text().find("subscribe test user error: ") != std::string::npos; }));
  ASSERT_TRUE(server_.Command({"HSET", "testusers", "77", "v"}).has_value());
  // 77 was stored after the cut, so knowing it takes a reload, and a receiver count above zero
  // shows that the subscription is back.
  EXPECT_TRUE(Eventually([&] {
    return Await(redis_->Publish("updatetestusers", "1")).value_or(0) > 0 && users->IsTestUser(77);
  }));
  users->Stop();
}

TEST_F(StoresTest, WeightOfADevice) {
  ASSERT_TRUE(server_
                  .Command({"HSET", "userweight", "dev-a", "15", "dev-b", "abc", "dev-c", "",
                            "dev d", "-3"})
                  .has_value());
  struct Case {
    std::string dev;
    std::int64_t want;
  };
  // Text that is not a number, empty text and an absent device all give 0, while a negative weight
  // is kept as it is.
  const Case cases[] = {{"dev-a", 15}, {"dev-b", 0}, {"dev-c", 0}, {"dev d", -3}, {"absent", 0}};
  for (const auto& tc : cases) EXPECT_EQ(Await(GetWeight(*redis_, tc.dev)), tc.want) << tc.dev;
}

// A clock whose sleeps end when the test says so.
struct FakeClock {
  explicit FakeClock(std::chrono::system_clock::time_point start)
      : now(start), ticks(runtime::Io().executor(), 8) {}
  // Both functions capture this, so the FakeClock must outlive whatever still uses the returned
  // clock.
  WallClock Clock() {
    WallClock c;
    c.now = [this] { return now; };
    c.sleep = [this](std::chrono::system_clock::duration d) -> asio::awaitable<bool> {
      {
        // The block ends the lock before the co_await; a coroutine may resume on another thread,
        // and a mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mu);
        // Recorded before waiting, so a test that sees the entry knows the loop has reached this
        // sleep.
        asked.push_back(d);
      }
      // as_tuple delivers the error as a value instead of throwing, so closing the channel makes
      // the sleep return false.
      auto [ec] = co_await ticks.async_receive(asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    };
    return c;
  }
  std::vector<std::chrono::system_clock::duration> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }
  std::chrono::system_clock::time_point now;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ticks;
  std::mutex mu;
  std::vector<std::chrono::system_clock::duration> asked;
};

TEST_F(StoresTest, RegistrationCounterAndMidnightReset) {
  auto blocker = std::make_shared<UserRegistrationsIPBlocker>(redis_);
  const std::uint32_t ip = 0x0A000102;  // 10.0.1.2
  EXPECT_EQ(Await(blocker->IPRegCount(ip)).value_or(-1), 0);
  ASSERT_TRUE(Await(blocker->IncrIPReg(ip)).has_value());
  ASSERT_TRUE(Await(blocker->IncrIPReg(ip)).has_value());
  EXPECT_EQ(Await(blocker->IPRegCount(ip)).value_or(-1), 2);
  // The field is the address as a decimal number: 10 * 16777216 + 1 * 256 + 2 = 167772418.
  EXPECT_EQ(server_.Command({"HGET", "regusers", "167772418"}).value_or("?"), "$1\r\n2\r\n");

  auto start = std::chrono::system_clock::from_time_t(1709593689);  // some afternoon
  FakeClock clock(start);
  blocker->StartDailyReset(runtime::Io().executor(), clock.Clock());
  ASSERT_TRUE(Eventually([&] { return clock.Asked().size() == 1; }));
  EXPECT_EQ(clock.Asked()[0], NextLocalMidnight(start) - start);
  EXPECT_EQ(Await(blocker->IPRegCount(ip)).value_or(-1), 2);  // not before midnight
  // One tick stands for midnight. The loop asks for its second sleep after the reset, so once two
  // requests are recorded the count can be read without polling.
  clock.ticks.try_send(boost::system::error_code{});
  ASSERT_TRUE(Eventually([&] { return clock.Asked().size() == 2; }));
  EXPECT_EQ(Await(blocker->IPRegCount(ip)).value_or(-1), 0);
  // The clock's now never moves in this test, so a wait measured again from it would repeat the
  // first one; the second wait is a plain 24 hours.
  EXPECT_EQ(clock.Asked()[1], std::chrono::hours(24));

  // A stored value that is not a number is an error; a failed deletion is logged.
  ASSERT_TRUE(server_.Command({"HSET", "regusers", "5", "x"}).has_value());
  auto bad = Await(blocker->IPRegCount(5));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "strconv.Atoi: parsing \"x\": invalid syntax");
  ASSERT_TRUE(server_.Command({"DEL", "regusers"}).has_value());
  // The key now holds a string instead of a hash, so Redis itself refuses the read and the error
  // must reach the caller.
  ASSERT_TRUE(server_.Command({"SET", "regusers", "string"}).has_value());
  auto wrong = Await(blocker->IPRegCount(5));
  EXPECT_FALSE(wrong.has_value());
  // Ends the pending sleep with false.
  clock.ticks.close();
}

TEST_F(StoresTest, AdmittingRegistrationsHoldsTheLimitUnderConcurrency) {
  auto blocker = std::make_shared<UserRegistrationsIPBlocker>(redis_);
  const std::uint32_t ip = 0x7F000001;
  // Twenty attempts at once from one address: exactly three pass a limit of three.
  std::atomic<int> admitted{0}, refused{0}, failed{0};
  // The coroutines reach the counters through this closure, so both must live until all twenty
  // attempts have counted themselves; the wait below holds the scope open.
  auto one = [&]() -> asio::awaitable<void> {
    auto r = co_await blocker->AdmitIPReg(ip, 3);
    if (!r) ++failed;
    else if (*r) ++admitted;
    else ++refused;
  };
  // The attempts overlap on the shared executor. A separate read and write could let several of
  // them see a count of 2 and all pass.
  for (int i = 0; i < 20; ++i) asio::co_spawn(runtime::Io().executor(), one(), asio::detached);
  ASSERT_TRUE(Eventually([&] { return admitted + refused + failed == 20; }));
  EXPECT_EQ(admitted.load(), 3);
  EXPECT_EQ(refused.load(), 17);
  EXPECT_EQ(failed.load(), 0);
  // The count stays at 3, so the seventeen refused attempts left no trace. 0x7F000001 is
  // 2130706433 in decimal.
  EXPECT_EQ(server_.Command({"HGET", "regusers", "2130706433"}).value_or("?"), "$1\r\n3\r\n");

  // A count that is not a number is an error and stays as it is.
  ASSERT_TRUE(server_.Command({"HSET", "regusers", "9", "x"}).has_value());
  auto bad = Await(blocker->AdmitIPReg(9, 3));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("invalid syntax"), std::string::npos);
  EXPECT_EQ(server_.Command({"HGET", "regusers", "9"}).value_or("?"), "$1\r\nx\r\n");
}

TEST(Midnight, NextLocalMidnightIsTheStartOfTomorrow) {
  auto t = std::chrono::system_clock::from_time_t(1709593689);
  auto m = NextLocalMidnight(t);
  std::time_t mt = std::chrono::system_clock::to_time_t(m);
  std::tm tm{};
  localtime_r(&mt, &tm);
  EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0);
  EXPECT_GT(m, t);
  EXPECT_LE(m - t, std::chrono::hours(24));
  // Midnight itself maps to the following midnight, not to itself. The exact 24 hours hold because
  // the chosen day has no clock change.
  EXPECT_EQ(NextLocalMidnight(m), m + std::chrono::hours(24));
}

}  // namespace
}  // namespace env
