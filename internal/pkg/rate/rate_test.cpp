/*
 * Checks that a limiter refuses at capacity, never counts below zero and holds its limit under
 * contention, and that the pool resolves names. The pool is shared by the process, so its test
 * runs Init before ResetForTest.
 */
#include "internal/pkg/rate/rate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rate {
namespace {

TEST(Limiter, RefusesWhenFullAndAcceptsAfterDecrement) {
  Limiter l(300);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(l.Increment()) << i;
  EXPECT_FALSE(l.Increment());
  l.Decrement();
  EXPECT_TRUE(l.Increment());
  EXPECT_FALSE(l.Increment());
}

TEST(Limiter, DecrementWithNoSlotTakenDoesNothing) {
  Limiter l(2);
  l.Decrement();
  EXPECT_EQ(l.InUse(), 0);
  EXPECT_TRUE(l.Increment());
  EXPECT_TRUE(l.Increment());
  // Had the early Decrement taken the count to -1, this third Increment would succeed.
  EXPECT_FALSE(l.Increment());
}

TEST(Limiter, ManyThreadsNeverExceedCapacity) {
  Limiter l(7);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        Slot s(l);
        if (!s) continue;
        int now = inside.fetch_add(1) + 1;
        int p = peak.load();
        // Raises peak to now unless another thread has already stored a higher value; a failed
        // exchange reloads p.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // Runs before the Slot is destroyed, so inside never exceeds the number of slots held.
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 7);
  EXPECT_EQ(l.InUse(), 0);
}

TEST(Pool, NamedAndDefaultLimiters) {
  Init(300);
  Init(5);  // later calls do nothing
  EXPECT_EQ(Limit("unknown").Capacity(), 300);
  EXPECT_EQ(&Limit("unknown"), &Default());
  EXPECT_EQ(Limit("wechat").Capacity(), 300);
  EXPECT_EQ(Limit("core").Capacity(), 1200);
  ResetForTest(0);
  EXPECT_EQ(Default().Capacity(), 1000);
}

}  // namespace
}  // namespace rate
