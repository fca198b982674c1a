/*
 * Drives the reply registry from outside: exchanges run as coroutines on a runtime started for the
 * test, while the test thread blocks in RunTask or on a future. Replies are injected through
 * DeliverReply, often posted from inside the send callback, so they come after registration but
 * possibly before the exchange starts to wait. The registry is reached through free functions and
 * outlives a test case, so state left under one GUID can be met by a later case that uses the same
 * GUID. Tags in the message bodies show which reply an exchange took.
 */
#include "internal/server/reply_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "gprotocol/channels.h"
#include "internal/pkg/runtime/io.h"

namespace server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Equal arguments give equal ids: Guid(6) in one test names the same entries and notes as Guid(6)
// in another test of the same process.
gprotocol::UUID Guid(std::uint8_t b) {
  gprotocol::UUID u;
  u.bytes.fill(b);
  u.bytes[0] = 0xA5;  // apart from other tests' ids
  return u;
}

gprotocol::Message Reply(std::uint16_t id, std::string tag) {
  auto m = gprotocol::NewMessage(id);
  m.SetBody(std::span(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
  return m;
}

// The marker keeps a result without a message apart from a reply with an empty body, which gives
// "".
std::string Tag(const ReplyResult& r) {
  if (!r.message) return "<none>";
  const auto& b = r.message->GetBody();
  return std::string(b.begin(), b.end());
}

// Blocks the test thread until the coroutine ends. An exception thrown inside the coroutine comes
// out of f.get(); giving up after 15 s throws but does not cancel the coroutine.
template <class T>
T RunTask(runtime::IoRuntime& rt, asio::awaitable<T> a) {
  auto f = asio::co_spawn(rt.executor(), std::move(a), asio::use_future);
  if (f.wait_for(15s) != std::future_status::ready) throw std::runtime_error("hung");
  return f.get();
}

class ReplyChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.Start(); }
  void TearDown() override { rt.Stop(); }
  runtime::IoRuntime rt{4, 1};
};

TEST_F(ReplyChannelTest, RegistryLifecycle) {
  auto g = Guid(1);
  {
    // a and b register for the same id and share one entry, so three waiters make a count of 2.
    auto a = NewReplyChannel(g, 21742);
    auto b = NewReplyChannel(g, 21742);
    auto c = NewReplyChannel(g, 20489);
    auto ea = GetReplyChannel(g, 21742);
    auto ec = GetReplyChannel(g, 20489);
    ASSERT_TRUE(ea && ec);
    EXPECT_EQ(ea->MessageID, 21742);
    EXPECT_EQ(ea->MessageIDStr(), "21742");
    EXPECT_NE(ea->ReplyChan, ec->ReplyChan);  // two ids, two slots
    EXPECT_EQ(ReplyChannelCount(g), 2u);
    // Leave runs again when a is destroyed at the end of the block, so a second call has to do
    // nothing.
    a.Leave();
    EXPECT_EQ(GetReplyChannel(g, 21742)->ReplyChan, ea->ReplyChan);  // b still waits
    b.Leave();
    EXPECT_FALSE(GetReplyChannel(g, 21742));  // the last waiter took the entry with it
    EXPECT_TRUE(GetReplyChannel(g, 20489));
  }
  EXPECT_EQ(ReplyChannelCount(g), 0u);

  auto d = NewReplyChannel(g, 1);
  auto e = NewReplyChannel(g, 2);
  // d and e are still registered here, so their destructors later leave entries that have already
  // been removed.
  DelReplyChannel(g);
  EXPECT_FALSE(GetReplyChannel(g, 1));
  EXPECT_FALSE(GetReplyChannel(g, 2));
  EXPECT_EQ(DeliverReply(g, 1, Reply(1, "late")).error().message(), "client is offline");
}

TEST_F(ReplyChannelTest, HandOverNeverWaits) {
  auto g = Guid(2);
  EXPECT_EQ(DeliverReply(g, 7, Reply(7, "x")).error().message(), "client is offline");
  auto w = NewReplyChannel(g, 7);
  // Registering is enough to receive: the waiter has not called Acquire or Wait, and the message
  // stays in the slot until Wait takes it.
  auto first = DeliverReply(g, 7, Reply(7, "one"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->MessageID, 7);
  EXPECT_LE(first->Created, ReplyClock::now());
  // The slot holds one message. "one" fills it, so "two" is refused and "one" stays as it was.
  EXPECT_EQ(DeliverReply(g, 7, Reply(7, "two")).error().message(), "channel was blocked");
  EXPECT_EQ(DeliverReply(g, 8, Reply(8, "other id")).error().message(), "client is offline");
  // `last` keeps its default of false, so taking "one" empties the slot without ending the turn,
  // and "three" fits below.
  auto r = RunTask(rt, w.Wait(ReplyClock::now() + 10s, nullptr));
  EXPECT_EQ(r.outcome, ReplyOutcome::Reply);
  EXPECT_EQ(Tag(r), "one");
  EXPECT_TRUE(DeliverReply(g, 7, Reply(7, "three")).has_value());  // room again
}

TEST_F(ReplyChannelTest, ExchangeOutcomes) {
  auto g = Guid(3);
  // The reply arrives after the send, from another thread.
  auto r = RunTask(rt, Exchange(g, 5, 10s, nullptr, [&]() -> runtime::Status {
                     asio::post(rt.executor(), [g] { (void)DeliverReply(g, 5, Reply(5, "ok")); });
                     return runtime::Ok();
                   }));
  EXPECT_EQ(r.outcome, ReplyOutcome::Reply);
  EXPECT_EQ(Tag(r), "ok");

  // Nothing answers, so the 10 ms limit ends the exchange. Its entry goes with it, and the next
  // call starts from a new one under the same GUID and id.
  r = RunTask(rt, Exchange(g, 5, 10ms, nullptr, [] { return runtime::Ok(); }));
  EXPECT_EQ(r.outcome, ReplyOutcome::Timeout);

  // The send error ends the exchange at once, without using up the 10 s limit.
  r = RunTask(
      rt, Exchange(g, 5, 10s, nullptr, [] { return runtime::Status(runtime::Fail("broken")); }));
  EXPECT_EQ(r.outcome, ReplyOutcome::SendFailed);
  EXPECT_EQ(r.error.message(), "broken");

  auto done = std::make_shared<gprotocol::Done>(rt.executor());
  // Closing from a posted task lets the send return success first, so Done ends the exchange after
  // its request went out.
  r = RunTask(rt, Exchange(g, 5, 10s, done, [&] {
                asio::post(rt.executor(), [done] { done->Close(); });
                return runtime::Ok();
              }));
  EXPECT_EQ(r.outcome, ReplyOutcome::Done);
  EXPECT_EQ(ReplyChannelCount(g), 0u);  // nothing left behind
}

TEST_F(ReplyChannelTest, LateReplyNeverReachesALaterExchange) {
  auto g = Guid(4);
  // Exchange A times out; its reply comes late and finds no entry.
  auto a = RunTask(rt, Exchange(g, 9, 5ms, nullptr, [] { return runtime::Ok(); }));
  EXPECT_EQ(a.outcome, ReplyOutcome::Timeout);
  EXPECT_EQ(DeliverReply(g, 9, Reply(9, "A")).error().message(), "client is offline");
  // Exchange B gets only its own.
  auto b = RunTask(rt, Exchange(g, 9, 10s, nullptr, [&] {
                     asio::post(rt.executor(), [g] { (void)DeliverReply(g, 9, Reply(9, "B")); });
                     return runtime::Ok();
                   }));
  EXPECT_EQ(Tag(b), "B");

  // A late reply that lands while the next exchange waits for its turn is drained.
  auto holder = NewReplyChannel(g, 9);
  // The holder takes the turn explicitly, so the exchange started below has to queue behind it.
  ASSERT_EQ(RunTask(rt, holder.Acquire(ReplyClock::now() + 10s, nullptr)), ReplyOutcome::Reply);
  // Atomic because a runtime thread sets it while the test thread reads it.
  std::atomic<bool> sent{false};
  auto next = asio::co_spawn(
      rt.executor(),
      Exchange(g, 9, 10s, nullptr,
               [&] {
                 sent = true;
                 asio::post(rt.executor(), [g] { (void)DeliverReply(g, 9, Reply(9, "C")); });
                 return runtime::Ok();
               }),
      asio::use_future);
  // The stale reply is accepted because the holder's slot is empty. It works out the same whether
  // or not the next exchange has registered by now: if it has, its turn begins by emptying the
  // slot; if not, the holder's leaving removes the entry, slot included.
  ASSERT_TRUE(DeliverReply(g, 9, Reply(9, "stale")).has_value());  // the holder's, never read
  EXPECT_FALSE(sent.load());  // the next exchange has not had its turn yet
  holder.Leave();
  ASSERT_EQ(next.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(Tag(next.get()), "C");
}

TEST_F(ReplyChannelTest, LateReplyOfANamedAccountIsRefusedWhileAnotherAccountWaits) {
  auto g = Guid(6);
  // Leaves a late-reply note for the account, or no note when the account is "".
  auto timeOut = [&](std::string account) {
    auto r = RunTask(rt, Exchange(
                             g, 9, 5ms, nullptr, [] { return runtime::Ok(); }, account));
    ASSERT_EQ(r.outcome, ReplyOutcome::Timeout);
  };
  // An exchange for `account` to which the replies (tag, account they are for) come in order;
  // what it took and what each hand-over answered ("" for taken).
  auto exchange = [&](std::string account,
                      std::vector<std::pair<std::string, std::string>> replies) {
    std::vector<std::string> answers;
    std::promise<void> delivered;
    auto send = [&] {
      // One posted task delivers the replies in sequence, so the answers line up with the replies
      // by index.
      asio::post(rt.executor(), [&] {
        for (auto& [tag, acc] : replies) {
          auto d = DeliverReply(g, 9, Reply(9, tag), acc);
          answers.push_back(d ? "" : d.error().message());
        }
        delivered.set_value();
      });
      return runtime::Ok();
    };
    auto r = RunTask(rt, Exchange(g, 9, 10s, nullptr, send, account));
    // The exchange can return as soon as its reply is taken, while the posted task is still adding
    // to the answers. Waiting here keeps the locals it refers to alive and makes the answers
    // complete before they are read.
    delivered.get_future().wait();
    return std::make_pair(Tag(r), answers);
  };
  using Answers = std::vector<std::string>;

  timeOut("alice");
  // "ALICE" matches the note for "alice" and the waiting exchange asks for "bench", so the first
  // reply is refused and the slot stays empty. The second reply then fits and is taken.
  auto [took, answers] = exchange("bench", {{"alice's", "ALICE"}, {"bench's", "bench"}});
  EXPECT_EQ(took, "bench's");
  EXPECT_EQ(answers, (Answers{"late reply", ""}));
  // The note was for one reply: another one for alice is taken as before.
  std::tie(took, answers) = exchange("bench", {{"alice's again", "alice"}});
  EXPECT_EQ(took, "alice's again");

  // An account's own reply, however spelt, is always taken.
  timeOut("Carol");
  // The note for "Carol" matches the reply, but the waiting exchange asks for that same account,
  // so it is no reason to refuse.
  std::tie(took, answers) = exchange("Carol", {{"carol's", "carol"}});
  EXPECT_EQ(took, "carol's");
  // Replies without an account name, and exchanges without one, keep the old rule.
  timeOut("dave");
  std::tie(took, answers) = exchange("erin", {{"unnamed", ""}});
  EXPECT_EQ(took, "unnamed");
  // No account means no note. The reply for "someone" is then taken by the exchange for "frank":
  // differing names alone do not cause a refusal, a note is needed too.
  timeOut("");
  std::tie(took, answers) = exchange("frank", {{"anyone's", "someone"}});
  EXPECT_EQ(took, "anyone's");

  // A late reply with nobody waiting finds no one and uses the note up; closing forgets notes.
  timeOut("gina");
  EXPECT_EQ(DeliverReply(g, 9, Reply(9, "x"), "gina").error().message(), "client is offline");
  timeOut("hank");
  DelReplyChannel(g);
  std::tie(took, answers) = exchange("ivan", {{"gina's", "gina"}});
  EXPECT_EQ(took, "gina's");
  // The note for "hank" was made before DelReplyChannel, so nothing is left to refuse this reply.
  std::tie(took, answers) = exchange("ivan", {{"hank's", "hank"}});
  EXPECT_EQ(took, "hank's");
  // Drops the notes still held for this GUID, which the concurrency test below uses again.
  DelReplyChannel(g);
}

TEST_F(ReplyChannelTest, WaitingForTheTurnCountsAgainstTheLimit) {
  auto g = Guid(5);
  // The holder never calls Acquire: having registered first is enough to keep the exchanges below
  // from getting a turn.
  auto holder = NewReplyChannel(g, 3);
  bool sent = false;
  auto r = RunTask(rt, Exchange(g, 3, 5ms, nullptr, [&] {
                     sent = true;
                     return runtime::Ok();
                   }));
  EXPECT_EQ(r.outcome, ReplyOutcome::Timeout);
  EXPECT_FALSE(sent);
  auto done = std::make_shared<gprotocol::Done>(rt.executor());
  // Done is closed before the exchange starts, so the wait for the turn ends with Done instead of
  // lasting the 10 s.
  done->Close();
  r = RunTask(rt, Exchange(g, 3, 10s, done, [&] {
                sent = true;
                return runtime::Ok();
              }));
  EXPECT_EQ(r.outcome, ReplyOutcome::Done);
  EXPECT_FALSE(sent);
  EXPECT_TRUE(GetReplyChannel(g, 3));  // still the holder's
}

TEST_F(ReplyChannelTest, ConcurrentExchangesOnOneConnectionNeverSwapReplies) {
  auto g = Guid(6);
  constexpr int kN = 40;
  std::vector<std::future<ReplyResult>> futs;
  for (int i = 0; i < kN; ++i) {
    // Even numbers use id 100 and odd ones 200, giving two queues of 20 exchanges. The last in a
    // queue waits for 19 turns inside its own 10 s limit.
    std::uint16_t id = i % 2 == 0 ? 100 : 200;  // two reply ids interleaved
    auto tag = std::to_string(i);
    futs.push_back(asio::co_spawn(rt.executor(),
                                  Exchange(g, id, 10s, nullptr,
                                           [this, g, id, tag] {
                                             // The upstream answers each request once, soon after
                                             // it.
                                             asio::post(rt.executor(), [g, id, tag] {
                                               // Delivery succeeds only if the slot is empty, so
                                               // this also checks that an earlier turn left nothing
                                               // behind.
                                               auto st = DeliverReply(g, id, Reply(id, tag));
                                               EXPECT_TRUE(st.has_value()) << tag;
                                             });
                                             return runtime::Ok();
                                           }),
                                  asio::use_future));
  }
  // Collecting starts after all 40 exchanges were spawned, so that they can overlap.
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(futs[i].wait_for(15s), std::future_status::ready);
    auto r = futs[i].get();
    EXPECT_EQ(r.outcome, ReplyOutcome::Reply);
    EXPECT_EQ(Tag(r), std::to_string(i));
  }
  EXPECT_EQ(ReplyChannelCount(g), 0u);
}

}  // namespace
}  // namespace server
