/*
 * Tests the token keeper against two servers: a Redis test server for the reload window and the
 * log, and a hand-written one that holds back an answer to show lock order. Time comes from a
 * settable clock, so the 10-second window is tested without waiting. The number of Redis reads is
 * inferred by counting log lines in the captured text.
 */
#include "internal/pkg/wxtoken/wxtoken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "internal/env/redis/await.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"
#include "tests/support/redis_server.h"

namespace wxtoken {
namespace {

namespace asio = boost::asio;
using env::redis::Await;

// The returned function points back at this object, so a FakeClock must outlive the keeper that
// uses it; the tests declare it first.
struct FakeClock {
  std::atomic<std::int64_t> seconds{0};
  Clock clock() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
    };
  }
};

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Await(env::redis::Client::Open({.addr = server_.address()}, runtime::Io().executor()));
    ASSERT_TRUE(c.has_value());
    redis_ = *c;
  }
  // Declared before the client, so the client pointer is released before the server goes away.
  testsupport::RedisServer server_;
  std::shared_ptr<env::redis::Client> redis_;
};

TEST_F(TokenTest, FirstUseReadsAndRefreshesAreTenSecondsApart) {
  FakeClock fake;
  TokenMaintainer keeper(redis_, fake.clock());
  logging::Capture cap;
  const std::string reads = "TokenMaintainerSingleApp.RefreshToken for app wxA";

  // This read stores no token but still sets the load time to second 0, which is why the refresh
  // below does nothing.
  auto t = Await(keeper.GetTokenByApp("wxA"));  // key absent
  EXPECT_EQ(t.AppId, "wxA");
  EXPECT_EQ(t.AccessToken, "");
  Await(keeper.RefreshToken(t));  // right after: nothing
  EXPECT_EQ(Count(cap.Text(), reads), 1u);

  ASSERT_TRUE(server_.Command({"SET", "wxA", "tok-1"}).has_value());
  EXPECT_EQ(Await(keeper.GetTokenByApp("wxA")).AccessToken, "");  // not read by itself
  fake.seconds = 5;
  Await(keeper.RefreshToken(t));
  EXPECT_EQ(Count(cap.Text(), reads), 1u);
  // Exactly 10 seconds after the load at 0 the window is over: 10 < 0 + 10 is false, so Redis is
  // read.
  fake.seconds = 10;
  Await(keeper.RefreshToken(t));
  EXPECT_EQ(Count(cap.Text(), reads), 2u);
  EXPECT_EQ(Await(keeper.GetTokenByApp("wxA")).AccessToken, "tok-1");
  // The line is logged only after a successful read, so the first look-up, with the key absent,
  // did not add one.
  EXPECT_EQ(Count(cap.Text(), "loadTokenFromRedis from redis for app wxA"), 1u);

  // A failed read keeps the old token and still starts the window.
  ASSERT_TRUE(server_.Command({"DEL", "wxA"}).has_value());
  // The last load was at 10, so 21 is past the window; the read fails and a new window runs from
  // 21 to 31.
  fake.seconds = 21;
  Await(keeper.RefreshToken(t));
  EXPECT_EQ(Await(keeper.GetTokenByApp("wxA")).AccessToken, "tok-1");
  ASSERT_TRUE(server_.Command({"SET", "wxA", "tok-2"}).has_value());
  // 30 is still inside the window that the failed read opened, so tok-2 is not seen yet.
  fake.seconds = 30;
  Await(keeper.RefreshToken(t));
  EXPECT_EQ(Await(keeper.GetTokenByApp("wxA")).AccessToken, "tok-1");
  fake.seconds = 31;
  Await(keeper.RefreshToken(t));
  EXPECT_EQ(Await(keeper.GetTokenByApp("wxA")).AccessToken, "tok-2");
  EXPECT_EQ(cap.Text().find("tok-"), std::string::npos) << cap.Text();

  // RefreshToken of an unknown app reads it once.
  Await(keeper.RefreshToken(WXToken{"wxB", ""}));
  // Creating the entry already read Redis, and the refresh that follows falls inside the window.
  EXPECT_EQ(Count(cap.Text(), "RefreshToken for app wxB"), 1u);
}

// The first look-up holds the table lock during its read; the other 19 wait for it and then find
// the finished entry.
TEST_F(TokenTest, ConcurrentReloadsOfOneAppReadOnce) {
  FakeClock fake;
  TokenMaintainer keeper(redis_, fake.clock());
  ASSERT_TRUE(server_.Command({"SET", "wxC", "c"}).has_value());
  logging::Capture cap;
  std::vector<std::future<WXToken>> all;
  for (int i = 0; i < 20; ++i) {
    all.push_back(
        asio::co_spawn(runtime::Io().executor(), keeper.GetTokenByApp("wxC"), asio::use_future));
  }
  for (auto& f : all) EXPECT_EQ(f.get().AccessToken, "c");
  EXPECT_EQ(Count(cap.Text(), "RefreshToken for app wxC"), 1u);
}

// A Redis stand-in whose answer to GET of "slow" waits until released.
class SlowRedis {
 public:
  // Port 0 lets the system pick a free port, which addr() reports. One thread accepts, and each
  // connection gets a thread of its own.
  SlowRedis() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        conns_.emplace_back([this, s = std::move(s)]() mutable { Serve(s); });
      }
    });
  }
  ~SlowRedis() {
    // The order matters: waiting answers are let go first, then stopping_ is set before the
    // wake-up connection, so the accept loop sees it and returns.
    Release();
    stopping_ = true;
    {
      asio::ip::tcp::socket wake(io_);  // ends the blocking accept
      boost::system::error_code ec;
      wake.connect(acceptor_.local_endpoint(), ec);
      thread_.join();
    }
    // Safe to walk only once the accept thread has been joined, as that thread appends here. A
    // connection thread ends when its read fails, so the client has to be closed before this.
    for (auto& t : conns_) t.join();
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void Release() {
    // A promise can be set only once, and both the test and the destructor call this.
    std::call_once(once_, [this] { release_.set_value(); });
  }
  std::atomic<int> slowAnswered{0};

 private:
  std::atomic<bool> stopping_{false};
  void Serve(asio::ip::tcp::socket& s) {
    asio::streambuf buf;
    boost::system::error_code ec;
    auto line = [&]() -> std::string {
      asio::read_until(s, buf, "\r\n", ec);
      if (ec) return {};
      std::istream is(&buf);
      std::string l;
      std::getline(is, l);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      return l;
    };
    for (;;) {
      std::string head = line();
      if (ec || head.empty() || head[0] != '*') return;
      std::vector<std::string> args;
      // A command arrives as a count, then a length line and a value line per argument. For "*2",
      // "$3", "GET", "$4", "slow" the length lines are dropped and args becomes GET, slow.
      for (int i = std::stoi(head.substr(1)); i > 0; --i) {
        line();
        args.push_back(line());
      }
      std::string reply = "+PONG\r\n";
      if (!args.empty() && args[0] == "GET") {
        if (args[1] == "slow") {
          release_future_.wait();
          // Counted before the reply is written, so a client that has the answer also sees the
          // count at 1.
          ++slowAnswered;
        }
        reply = "$2\r\nok\r\n";
      }
      asio::write(s, asio::buffer(reply), ec);
      if (ec) return;
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::promise<void> release_;
  // Must follow release_, from which it is initialised; a shared future lets several connection
  // threads wait on it.
  std::shared_future<void> release_future_ = release_.get_future().share();
  std::once_flag once_;
};

TEST(TokenKeeper, ANewAppDelaysOtherLookupsUntilItsReadReturned) {
  SlowRedis slow;
  auto c = env::redis::Client::New({.addr = slow.addr()}, runtime::Io().executor());
  ASSERT_TRUE(c.has_value());
  runtime::Io().Start();
  TokenMaintainer keeper(*c);
  auto first =
      asio::co_spawn(runtime::Io().executor(), keeper.GetTokenByApp("slow"), asio::use_future);
  // Gives the first look-up time to take the table lock before the second one starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<int> slowDoneWhenFastDone{-1};
  auto fast = [&]() -> asio::awaitable<WXToken> {  // named: the coroutine uses its captures
    auto t = co_await keeper.GetTokenByApp("fast");
    slowDoneWhenFastDone = slow.slowAnswered.load();
    co_return t;
  };
  auto second = asio::co_spawn(runtime::Io().executor(), fast(), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  slow.Release();
  EXPECT_EQ(first.get().AccessToken, "ok");
  EXPECT_EQ(second.get().AccessToken, "ok");
  // 1 means the fast look-up finished after the slow answer; 0 would mean it overtook it, and -1
  // that it never got there.
  EXPECT_EQ(slowDoneWhenFastDone.load(), 1);
  (*c)->Close();
}

// With no keeper installed, both free functions return without touching Redis.
TEST(TokenKeeper, WithoutAKeeperTheTokenIsEmpty) {
  auto t = Await(GetTokenByApp("wxZ"));
  EXPECT_EQ(t.AppId, "wxZ");
  EXPECT_EQ(t.AccessToken, "");
  Await(RefreshToken(t));
}

}  // namespace
}  // namespace wxtoken
