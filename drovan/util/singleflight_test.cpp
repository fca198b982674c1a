/*
 * Exercises the creation group, the text helpers and the LRU map. The group tests run coroutines
 * on an io_context driven by one thread, so the order of spawning and the answers sent through the
 * gate fix which caller creates and which one waits. Results are checked after io.run returns,
 * when the coroutines have finished.
 */
#include "drovan/util/singleflight.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "drovan/util/lru.h"
#include "drovan/util/text.h"

namespace drovan::util {
namespace {

namespace asio = boost::asio;
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// One thread: A starts creating and waits at the gate, B finds A's entry and waits
// for it, then the gate opens with ok or failure.
struct TwoCallers {
  asio::io_context io;
  Group<std::shared_ptr<int>> g{io.get_executor()};
  Gate gate{io, 1};
  int creations = 0;
  Result<std::shared_ptr<int>> a, b;

  void Run(std::vector<bool> answers) {
    Group<std::shared_ptr<int>>::Creator create =
        [this]() -> asio::awaitable<Result<std::shared_ptr<int>>> {
      ++creations;
      auto [ec, ok] = co_await gate.async_receive(asio::as_tuple(asio::use_awaitable));
      if (!ok) co_return Fail("dial tcp x: connect: refused");
      co_return std::make_shared<int>(creations);
    };
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so get
    // must live until io.run returns; Run holds it that long.
    auto get = [this, create](Result<std::shared_ptr<int>>* out) -> asio::awaitable<void> {
      *out = co_await g.Get("k", create);
    };
    // A is spawned first so that its entry is in the map when B looks the key up.
    asio::co_spawn(io, get(&a), asio::detached);
    asio::co_spawn(io, get(&b), asio::detached);
    asio::co_spawn(
        io,
        [this, answers]() -> asio::awaitable<void> {
          for (bool ok : answers) {
            co_await gate.async_send(boost::system::error_code{}, ok, asio::use_awaitable);
          }
        },
        asio::detached);
    io.run();
    io.restart();
  }
};

TEST(Group, ConcurrentCallersShareOneCreation) {
  TwoCallers t;
  t.Run({true});
  ASSERT_TRUE(t.a && t.b);
  // Compares pointers, which shows that both callers got the same object.
  EXPECT_EQ(t.a->get(), t.b->get());
  EXPECT_EQ(t.creations, 1);
}

TEST(Group, FailedCreationIsNotKeptAndAWaiterCreatesAgain) {
  // B waited on A's entry; when A's creation fails, B removes the entry and
  // creates itself (the gate answers false, then true).
  TwoCallers t;
  t.Run({false, true});
  ASSERT_FALSE(t.a);
  EXPECT_EQ(t.a.error().message(), "dial tcp x: connect: refused");
  ASSERT_TRUE(t.b) << t.b.error().message();
  EXPECT_EQ(t.creations, 2);
}

TEST(Group, CheckerDropsARefusedValue) {
  asio::io_context io;
  Group<std::shared_ptr<int>> g{io.get_executor()};
  g.WithChecker([](const std::shared_ptr<int>& v) { return *v > 0; });
  int made = 0;
  Group<std::shared_ptr<int>>::Creator create =
      [&]() -> asio::awaitable<Result<std::shared_ptr<int>>> {
    co_return std::make_shared<int>(made++);  // 0 first: refused when reused
  };
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Round one creates 0 and returns it unchecked. Round two finds 0, refuses it and creates
        // 1. Round three finds 1 and keeps it.
        for (int i = 0; i < 3; ++i) got.push_back(**co_await g.Get("k", create));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 1}));
}

TEST(Util, Pow2roundup) {
  // 0 and 1 both give 1, exact powers stay as they are, and values just above a power go up to the
  // next.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4},
                                                           {4, 4}, {5, 8}, {8, 8}, {9, 16}};
  for (auto [x, want] : cases) EXPECT_EQ(Pow2roundup(x), want) << x;
}

TEST(Util, EscapeControl) {
  EXPECT_EQ(EscapeControl("a\nb\x01\\c\x7f"), "a\\nb\\x01\\\\c\\x7f");
  // The UTF-8 bytes of this text are all 0x80 or more, so they pass unchanged.
  EXPECT_EQ(EscapeControl("名字"), "名字");
}

TEST(Util, LruEvictsTheLeastRecentlyUsed) {
  Lru<std::string, int> lru(2);
  lru.Add("a", 1);
  lru.Add("b", 2);
  EXPECT_EQ(lru.Get("a"), 1);  // a is now the most recent
  lru.Add("c", 3);
  // Adding c exceeded the capacity of 2, and b went because reading a had moved it ahead.
  EXPECT_FALSE(lru.Get("b"));
  EXPECT_EQ(lru.Get("a"), 1);
  EXPECT_EQ(lru.Get("c"), 3);
  EXPECT_EQ(lru.Len(), 2u);
}

}  // namespace
}  // namespace drovan::util
