/*
 * Drives RpcClient against a simulated server whose handler decides, per test, whether a request
 * is answered, held or ignored. Coroutines run on the process runtime: RunCo blocks the test until
 * one finishes, while Start returns a future, so a call can stay pending while the test acts on
 * its connection. Exact error texts are compared, because the way a connection ends decides which
 * message its waiting calls get.
 */
#include "drovan/rpc_client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "drovan/test_support_test.h"
#include "tests/rpcsim/rpcsim.h"

namespace drovan {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testkit::RunCo;
using Body = ::proto::Header;
using namespace std::chrono_literals;

// A failed dial is recorded as a test failure and yields null; ASSERT cannot be used here because
// it needs a function returning void.
std::shared_ptr<RpcClient> Dial(const std::string& addr,
                                std::chrono::milliseconds heartbeat = 0ms) {
  Options o = NewOptions({WithHeartbeatInterval(heartbeat)});
  // The coroutine reads addr and o through the closure, so dial must stay alive until RunCo
  // returns.
  auto dial = [&]() -> asio::awaitable<Result<std::shared_ptr<RpcClient>>> {
    auto c = co_await RpcClient::New("tcp", addr, o, std::chrono::seconds(3));
    co_return c;
  };
  auto c = RunCo(dial());
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

// c is taken by value, so the coroutine frame keeps the client alive; arg and a live in that frame
// until Call has finished. reply is a bare pointer and must outlive the call.
asio::awaitable<Status> CallOn(std::shared_ptr<RpcClient> c, Body* reply,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  Context ctx;
  if (timeout) ctx = Context::WithTimeout(*timeout);
  Body arg;
  arg.set_service("arg");
  CallArg a(&arg);
  auto s = co_await c->Call(ctx, "svc.M", a, reply);
  co_return s;
}

// The call runs in the background, so the caller must keep *reply until the future is ready.
std::future<Status> Start(std::shared_ptr<RpcClient> c, Body* reply) {
  runtime::Io().Start();
  return asio::co_spawn(runtime::Io().executor(), CallOn(c, reply), asio::use_future);
}

// The call goes out as seq 1 and the first heartbeat, drawing on the same counter, as 2. The call
// has to be sent within the first 150 ms, or a heartbeat would come before it.
TEST(Connection, HeartbeatCarriesTheNextSeqAndTypeNineAndNothingElse) {
  rpcsim::RpcSim sim;
  // Long enough that an answered heartbeat never misses its deadline on a busy machine.
  auto c = Dial(sim.Addr(), 150ms);
  Body reply;
  ASSERT_TRUE(RunCo(CallOn(c, &reply)));
  ASSERT_TRUE(sim.WaitRequests(3));  // the call and two answered heartbeats
  auto reqs = sim.Requests();
  EXPECT_EQ(reqs[0].header.seq(), 1u);
  const auto& hb = reqs[1].header;
  EXPECT_EQ(hb.seq(), 2u);
  EXPECT_EQ(hb.type(), 9u);
  EXPECT_EQ(hb.service(), "");
  EXPECT_EQ(hb.method(), "");
  EXPECT_TRUE(hb.metadata().empty());
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].header.type(), 9u);
  EXPECT_FALSE(c->IsClosed());
  EXPECT_EQ(sim.Accepted(), 1u);
}

TEST(Connection, UnansweredHeartbeatClosesTheConnection) {
  testkit::ScopedCapture capture;
  // Everything but type 9 is answered, so a heartbeat runs into its timeout and the client closes
  // the connection by itself.
  rpcsim::RpcSim sim([](const std::shared_ptr<rpcsim::Conn>& conn, const rpcsim::Request& req) {
    if (req.header.type() != 9) conn->Reply(rpcsim::ReplyHeader(req), req.body);
  });
  auto c = Dial(sim.Addr(), 20ms);
  ASSERT_TRUE(sim.WaitDisconnected(1));
  EXPECT_TRUE(c->IsClosed());
  // Checked straight after the disconnect, so the line has to be logged before the socket is
  // closed.
  EXPECT_NE(
      capture.log->Joined().find(
          "[ERROR] drovan.rpcClient.heartbeat: failed to sent heartbeat: client request timeout"),
      std::string::npos)
      << capture.log->Joined();
  Body reply;
  auto s = RunCo(CallOn(c, &reply));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "connection is closed");
}

TEST(Connection, CloseFailsTheWaitingCallWithTheReadErrorOnce) {
  rpcsim::RpcSim sim(rpcsim::Silent());
  auto c = Dial(sim.Addr());
  Body reply;
  auto f = Start(c, &reply);
  // The request must have arrived before Close, or the call could be refused up front instead of
  // failing through the pending read.
  ASSERT_TRUE(sim.WaitRequests(1));
  EXPECT_TRUE(c->Close());
  auto s = f.get();
  ASSERT_FALSE(s);
  // Only the start is compared, as the client's port differs from run to run.
  EXPECT_EQ(s.error().message().rfind("failed to read tcp message prefix: read tcp 127.0.0.1:", 0),
            0u)
      << s.error().message();
  EXPECT_NE(s.error().message().find(": use of closed network connection"), std::string::npos);
  // The status is no longer active after the first Close, so a second one is refused.
  auto again = c->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "connection is closed");
  auto later = RunCo(CallOn(c, &reply));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "connection is closed");
}

TEST(Connection, UndecodableBodyFailsItsCallAndEndsTheConnection) {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<rpcsim::Conn>, rpcsim::Request>> held;
  rpcsim::RpcSim sim([&](const std::shared_ptr<rpcsim::Conn>& conn, const rpcsim::Request& req) {
    std::lock_guard lock(mu);
    held.emplace_back(conn, req);
    // Replies only once both calls are pending, and only to the first. The bad body fails that
    // call directly, with the "reading body" prefix; the second fails through the end of the
    // connection, without it.
    if (held.size() == 2) conn->Reply(rpcsim::ReplyHeader(held[0].second), "\x08\x01");
  });
  auto c = Dial(sim.Addr());
  Body r1, r2;
  auto f1 = Start(c, &r1);
  // Fixes the order, so that held[0] is the request behind f1.
  ASSERT_TRUE(sim.WaitRequests(1));
  auto f2 = Start(c, &r2);
  auto s1 = f1.get(), s2 = f2.get();
  ASSERT_FALSE(s1);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s1.error().message(), "reading body proto: wrong wireType = 0 for field Service");
  EXPECT_EQ(s2.error().message(), "proto: wrong wireType = 0 for field Service");
  EXPECT_TRUE(c->IsClosed());
}

TEST(Connection, RefusedFramesEndTheConnection) {
  // Takes ints because 0xAC in a braced list of char would be a narrowing error where char is
  // signed.
  auto frame = [](std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
  };
  // In the first case the length bytes 01 00 00 01 give 16777217, one more than 16 MiB. The second
  // reports its bytes 0x12 and 0x34 in decimal, as 18 and 52. The last announces 40 bytes and
  // sends two.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"above 16 MiB", frame({0xAC, 0xDF, 0, 0, 0x01, 0x00, 0x00, 0x01}), "message length invalid"},
      {"wrong magic", frame({0x12, 0x34, 0, 0}), "protocol invalid, 4, 18, 52"},
      {"type byte", frame({0xAC, 0xDF, 2, 0}), "protocol type invalid"},
      {"cut inside the frame", frame({0xAC, 0xDF, 0, 0, 0, 0, 0, 40, 0, 0}), "unexpected EOF"},
  };
  for (const auto& k : cases) {
    rpcsim::RpcSim sim([&](const std::shared_ptr<rpcsim::Conn>& conn, const rpcsim::Request&) {
      conn->SendRaw(k.bytes);
      // Without the close, the client would go on waiting for the 38 bytes still due.
      if (std::string(k.name) == "cut inside the frame") conn->Close();
    });
    auto c = Dial(sim.Addr());
    Body reply;
    auto s = RunCo(CallOn(c, &reply));
    ASSERT_FALSE(s) << k.name;
    EXPECT_EQ(s.error().message(), k.error) << k.name;
    EXPECT_TRUE(testkit::Eventually([&] { return c->IsClosed(); })) << k.name;
  }
}

TEST(Connection, UnbufferedDoneQueueIsAProgrammingError) {
  rpcsim::RpcSim sim;
  auto c = Dial(sim.Addr());
  auto go = [&]() -> asio::awaitable<void> {
    auto done = std::make_shared<DoneQueue>(co_await asio::this_coro::executor, 0);
    Context ctx;
    CallArg none;
    (void)co_await c->Go(ctx, "svc.M", none, nullptr, done);
  };
  // The exception leaves the coroutine through the future, and get() in RunCo rethrows it here.
  EXPECT_THROW(RunCo(go()), std::logic_error);
}

TEST(Connection, AFullSendQueueWaitsNoLongerThanTheDeadline) {
  // The simulator stops reading after the first request, so the socket buffers and
  // then the one-slot send queue fill up.
  testkit::ScopedCapture capture;
  // Declared before sim, so it outlives the handler that reads it.
  std::atomic<bool> release{false};
  rpcsim::RpcSim sim([&](const std::shared_ptr<rpcsim::Conn>&, const rpcsim::Request&) {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  Options o = NewOptions({WithMaxConcurrentRequests(1)});
  auto dial = [&]() -> asio::awaitable<Result<std::shared_ptr<RpcClient>>> {
    auto c = co_await RpcClient::New("tcp", sim.Addr(), o, std::chrono::seconds(3));
    co_return c;
  };
  auto c = RunCo(dial());
  ASSERT_TRUE(c);
  auto big = [&](std::size_t i) -> asio::awaitable<Status> {
    Context ctx = Context::WithTimeout(300ms);
    // The 16-byte first body brings the handler to its wait; the other five, 8 MiB each and 40 MiB
    // together, are there to overfill the buffers.
    CallArg body(BroadcastArg{std::string(i == 0 ? 16 : 8u << 20, 'x')});
    auto s = co_await (*c)->Call(ctx, "svc.M", body, nullptr);
    co_return s;
  };
  runtime::Io().Start();
  std::vector<std::future<Status>> fs;
  for (std::size_t i = 0; i < 6; ++i) {
    fs.push_back(asio::co_spawn(runtime::Io().executor(), big(i), asio::use_future));
  }
  // A call stuck at the queue and one sent but never answered end alike, with the deadline's
  // error. The 20 s limit only keeps a hang from blocking the run.
  for (auto& f : fs) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto s = f.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "client request timeout");
  }
  // Ends the handler's loop before sim is destroyed.
  release = true;
}

TEST(Connection, Defaults) {
  Options o;
  EXPECT_EQ(o.GetHeartbeatInterval(), std::chrono::seconds(60));
  EXPECT_EQ(o.GetMaxConcurrentRequests(), 1024);
  EXPECT_TRUE(o.GetRegistry());
  EXPECT_TRUE(o.GetBalancer());
}

}  // namespace
}  // namespace drovan
