/*
 * Exercises the loop runtime: blocking work that leaves a loop and comes back, faults escaping
 * coroutines and plain handlers, the placement of new connections, and teardown with work still
 * parked. Every runtime test builds an IoRuntime of its own, so no loop or round-robin position
 * carries over between tests. Where work has to run, the test calls Start and waits on a future
 * from the test thread, which is no loop thread, so blocking it holds up no handler.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>

#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/blocking.h"
#include "internal/pkg/runtime/guard.h"

namespace runtime {
namespace {

namespace asio = boost::asio;

TEST(Runtime, RunBlockingReturnsToTheLoopAndCarriesFaults) {
  IoRuntime rt(2, 2);
  rt.Start();
  // The coroutine reads rt through the closure's captures, so the closure must outlive it;
  // fut.get() below blocks until the coroutine has finished.
  auto task = [&]() -> asio::awaitable<int> {
    std::thread::id poolThread;
    int v = co_await RunBlocking(
        [&] {
          poolThread = std::this_thread::get_id();
          return 41;
        },
        rt.blockingPool());
    // fn ran on the blocking pool, and the caller is back on a loop thread.
    EXPECT_TRUE(rt.blockingPool().get_executor().running_in_this_thread() == false);
    // context() is the first loop, where rt.executor() started the coroutine, so resuming on the
    // pool or on the second loop would fail here.
    EXPECT_TRUE(rt.context().get_executor().running_in_this_thread());
    bool onPool = false;
    co_await RunBlocking(
        [&] { onPool = rt.blockingPool().get_executor().running_in_this_thread(); },
        rt.blockingPool());
    EXPECT_TRUE(onPool);
    bool caught = false;
    try {
      // The throw happens on a pool thread and has to surface at this co_await, with its type and
      // text intact.
      co_await RunBlocking([]() -> int { throw std::runtime_error("boom"); }, rt.blockingPool());
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
    // 42 needs both results: the 41 returned from the pool and the exception caught here. A lost
    // exception gives -1.
    co_return caught ? v + 1 : -1;
  };
  auto fut = asio::co_spawn(rt.executor(), task(), asio::use_future);
  EXPECT_EQ(fut.get(), 42);
  rt.Stop();
}

TEST(Runtime, GuardLogsFaultAndLoopGoesOn) {
  IoRuntime rt(1, 1);
  rt.Start();
  logging::Capture cap;
  Spawn(
      rt.executor(),
      []() -> asio::awaitable<void> {
        // The co_return after the throw makes this lambda a coroutine. Without it the throw would
        // leave the call itself, while Spawn's arguments are still being evaluated.
        throw std::runtime_error("handler fault");
        co_return;
      }(),
      "test");
  // The runtime has a single loop, so getting 7 back shows that the thread which met the fault
  // still runs work.
  auto fut = asio::co_spawn(
      rt.executor(), []() -> asio::awaitable<int> { co_return 7; }(), asio::use_future);
  EXPECT_EQ(fut.get(), 7);
  // Polls for at most 100 times 5 ms, half a second, so the checks don't depend on the fault being
  // logged before the 7 arrives.
  for (int i = 0; i < 100 && cap.Text().find("handler fault") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(cap.Text().find("panic"), std::string::npos);
  EXPECT_NE(cap.Text().find("handler fault"), std::string::npos);
  rt.Stop();
}

TEST(Runtime, ExceptionEscapingAHandlerIsLoggedAndTheLoopGoesOn) {
  IoRuntime rt(1, 1);
  logging::Capture cap;
  rt.Start();
  // A plain handler has no coroutine or future to hold its exception, so this one escapes into the
  // loop thread itself. The handler is queued ahead of the coroutine on the only loop, so its
  // fault is logged before the 7 and no polling is needed.
  asio::post(rt.executor(), [] { throw std::length_error("field value too large"); });
  auto fut = asio::co_spawn(
      rt.executor(), []() -> asio::awaitable<int> { co_return 7; }(), asio::use_future);
  EXPECT_EQ(fut.get(), 7);
  EXPECT_NE(cap.Text().find("field value too large"), std::string::npos);
  EXPECT_NE(cap.Text().find("event loop"), std::string::npos);
  rt.Stop();
}

TEST(Error, WrapAndResult) {
  // Wrap puts its text directly in front of the message and adds no separator; the colon comes
  // from the caller.
  Result<int> r = Fail("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Wrap("configs.Init:").message(), "configs.Init:bad");
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

// A callable that owns memory: it must be destroyed exactly once.
TEST(Runtime, RunBlockingWithAnOwningCallable) {
  IoRuntime rt(2, 2);
  rt.Start();
  auto task = [&]() -> boost::asio::awaitable<std::size_t> {
    // The words have 5, 4 and 5 letters, so count gives 14, and join gives "alphabeta" with 9.
    std::vector<std::string> words{"alpha", "beta", "gamma"};
    // Named callables: a capturing lambda written inside the co_await expression would be
    // destroyed twice by g++ 12.
    auto count = [words]() {
      std::size_t total = 0;
      for (const auto& w : words) total += w.size();
      return total;
    };
    std::size_t n = co_await RunBlocking(std::move(count), rt.blockingPool());
    auto join = [words]() { return words[0] + words[1]; };
    // Passed as an lvalue, unlike count above, so both ways of handing over an owning callable are
    // covered.
    std::string joined = co_await RunBlocking(join, rt.blockingPool());
    co_return n + joined.size();
  };
  auto fut = boost::asio::co_spawn(rt.executor(), task(), boost::asio::use_future);
  EXPECT_EQ(fut.get(), 14u + 9u);
  rt.Stop();
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

namespace asio = boost::asio;

// Identifies a loop by the address of its io_context. A strand reports the context of the executor
// below it, so wrapped and bare executors compare alike.
const asio::execution_context* ContextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// New connections go to every loop in turn; each loop runs on a thread of its own and
// knows itself; executors of anything else are left where they are.
TEST(Runtime, ConnectionsAreSpreadOverLoopsOfTheirOwnThreads) {
  IoRuntime rt(3, 1);
  rt.Start();
  EXPECT_EQ(rt.Loops(), 3u);
  EXPECT_EQ(RuntimeOf(rt.executor()), &rt);
  // NextExecutor takes a turn here, so the checks below compare the loops with each other and
  // assume no starting loop.
  EXPECT_EQ(RuntimeOf(MakeStrand(rt.NextExecutor())), &rt);
  EXPECT_EQ(CurrentLoop().runtime, nullptr);

  std::vector<unsigned> seen;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 6; ++i) {
    // The input is a strand over the first loop, as a caller inside a connection would hold, and
    // the runtime must be found through it.
    auto ex = SpreadExecutor(MakeStrand(rt.executor()));
    unsigned loop = 0;
    while (ContextOf(ex) != &rt.context(loop)) ++loop;
    seen.push_back(loop);
    auto where = asio::co_spawn(
        ex,
        []() -> asio::awaitable<std::pair<LoopSlot, std::thread::id>> {
          co_return std::pair{CurrentLoop(), std::this_thread::get_id()};
        }(),
        asio::use_future);
    auto [slot, id] = where.get();
    EXPECT_EQ(slot.runtime, &rt);
    EXPECT_EQ(slot.index, loop);
    threads.insert(id);
  }
  // Starting at loop 1, for example, the six connections go to 1, 2, 0, 1, 2, 0.
  EXPECT_EQ(seen[1], (seen[0] + 1) % 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], seen[i + 3]);
  EXPECT_EQ(std::set<unsigned>(seen.begin(), seen.end()).size(), 3u);
  EXPECT_EQ(threads.size(), 3u);

  asio::io_context other;
  EXPECT_EQ(RuntimeOf(other.get_executor()), nullptr);
  EXPECT_EQ(ContextOf(SpreadExecutor(other.get_executor())), &other);
  rt.Stop();
}

// From four loops on the first one (the process-wide services') gets no connection; the
// others take them in turn.
TEST(Runtime, FirstLoopTakesNoConnectionsFromFourLoops) {
  struct Case {
    unsigned loops;
    std::set<unsigned> used;
  };
  // Four loops is where the first one drops out; two and three still use every loop, and eight
  // shows the rule holds above the limit.
  const Case cases[] = {{2, {0, 1}}, {3, {0, 1, 2}}, {4, {1, 2, 3}}, {8, {1, 2, 3, 4, 5, 6, 7}}};
  for (const Case& c : cases) {
    // Start isn't called: choosing an executor runs nothing on it.
    IoRuntime rt(c.loops, 1);
    std::vector<unsigned> seen;
    for (unsigned i = 0; i < 3 * c.loops; ++i) {
      auto ex = SpreadExecutor(rt.executor());
      // The search ends at c.loops when no loop matches, an index in none of the expected sets, so
      // a stray executor fails the comparison below.
      unsigned loop = 0;
      while (loop < c.loops && ContextOf(ex) != &rt.context(loop)) ++loop;
      seen.push_back(loop);
    }
    EXPECT_EQ(std::set<unsigned>(seen.begin(), seen.end()), c.used) << c.loops << " loops";
    const auto n = static_cast<unsigned>(c.used.size());
    // With four loops n is 3, so connection 3 must land where connection 0 did. This repetition,
    // with n distinct loops seen, means each turn visits every used loop once.
    for (std::size_t i = n; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], seen[i - n]) << c.loops << " loops, connection " << i;
    }
  }
}

// A task parked on one loop waiting on a channel and a timer of another: dropping the
// runtime destroys it while both loops still exist (ASan sees the difference).
TEST(Runtime, WorkHoldingAnotherLoopsObjectsIsDroppedWithTheRuntime) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  // Held by pointer so that the test can destroy the runtime at a chosen moment, while the task is
  // unfinished.
  auto rt = std::make_unique<IoRuntime>(2, 1);
  rt->Start();
  std::promise<void> parked;
  auto task = [](IoRuntime& r, std::promise<void>& p) -> asio::awaitable<void> {
    // Both objects belong to loop 0 while the coroutine frame holding them runs on loop 1.
    // Destroying the frame runs their destructors, which still need loop 0's context.
    Channel ch(r.context(0).get_executor(), 1);
    asio::steady_timer t(r.context(0), std::chrono::hours(1));
    // Signalled only once both objects exist, so the reset below can't come before there is
    // anything to tear down. Nothing sends on the channel, so the task doesn't get past the
    // receive.
    p.set_value();
    co_await ch.async_receive(asio::use_awaitable);
    co_await t.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(rt->context(1), task(*rt, parked), asio::detached);
  parked.get_future().wait();
  rt.reset();
}

}  // namespace
}  // namespace runtime
