/*
 * Drives the client over loopback connections against a simulated peer and checks the request
 * headers, the error texts and kinds handed to callers, and how many connections the peer accepts.
 * ClientFor builds a client whose registry knows one instance, and CallText wraps a call as a
 * coroutine that RunCo runs to its result. A handler given to the simulator decides when and how
 * requests are answered; without one the body is echoed. Some handlers hold requests back so that
 * a test can reorder or delay the replies. The balancer test at the end uses no network, only a
 * scripted clock.
 */
#include "drovan/client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "drovan/call.h"
#include "drovan/default_registry.h"
#include "drovan/test_support_test.h"
#include "tests/rpcsim/rpcsim.h"
#include "tests/support/temp_dir.h"

namespace drovan {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testkit::RunCo;
using Body = ::proto::Header;  // any protobuf record serves as a body

Body Text(const std::string& s) {
  Body b;
  b.set_service(s);
  return b;
}

// With one instance per service the balancer has no choice to make, so the accept counts in the
// tests reflect only how the client dials and reuses connections.
std::shared_ptr<Client> ClientFor(const std::string& service, const std::string& addr,
                                  std::vector<Option> extra = {}) {
  auto reg = std::make_shared<DefaultRegistry>();
  reg->AddService(service, addr);
  extra.push_back(WithRegistry(reg));
  return NewClient(extra);
}

// The parameters are taken by value so that they live in the coroutine frame; callers pass
// temporaries that are gone before a spawned coroutine runs. Only reply is a raw pointer and must
// outlive the call. The default five-second deadline is computed where CallText is called, not
// when the coroutine first runs.
asio::awaitable<Status> CallText(std::shared_ptr<Client> c, std::string method, std::string arg,
                                 Body* reply,
                                 Context ctx = Context::WithTimeout(std::chrono::seconds(5))) {
  Body a = Text(arg);
  co_return co_await c->Call(ctx, method, a, reply);
}

TEST(Client, FirstCallCarriesSeqOneAndTypeElevenAndDecodesTheReply) {
  rpcsim::RpcSim sim;
  auto c = ClientFor("svc", sim.Addr());
  Body reply;
  auto s = RunCo(CallText(c, "svc.Echo", "hello", &reply));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(reply.service(), "hello");
  auto reqs = sim.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.seq(), 1u);
  EXPECT_EQ(reqs[0].header.type(), 11u);
  EXPECT_EQ(reqs[0].header.service(), "svc");
  EXPECT_EQ(reqs[0].header.method(), "Echo");
  // A context with neither metadata nor the one-way flag must add nothing to the header.
  EXPECT_TRUE(reqs[0].header.metadata().empty());
  // The next call reuses the connection with the next number.
  ASSERT_TRUE(RunCo(CallText(c, "svc.Echo", "again", &reply)));
  EXPECT_EQ(sim.Requests()[1].header.seq(), 2u);
  EXPECT_EQ(sim.Accepted(), 1u);
}

// The handler answers nothing until all five requests are in, then replies last to first. A client
// that matched replies by arrival order would hand the first caller the body of the last request.
TEST(Client, OutOfOrderRepliesReachTheirOwnCallers) {
  constexpr int kCalls = 5;
  // The handler captures mu and held by reference, so they are declared before the simulator and
  // destroyed after it.
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<rpcsim::Conn>, rpcsim::Request>> held;
  rpcsim::RpcSim sim([&](const std::shared_ptr<rpcsim::Conn>& conn, const rpcsim::Request& req) {
    std::lock_guard lock(mu);
    held.emplace_back(conn, req);
    if (held.size() < kCalls) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      it->first->Reply(rpcsim::ReplyHeader(it->second), it->second.body);
    }
  });
  auto c = ClientFor("svc", sim.Addr());
  // Sized up front because the coroutines keep pointers to the elements; growing the vector later
  // would move them.
  std::vector<Body> replies(kCalls);
  std::vector<std::future<Status>> fs;
  // These calls are spawned on the executor directly, and the get() calls below block until it has
  // run them, so the runtime must be started first.
  runtime::Io().Start();
  for (int i = 0; i < kCalls; ++i) {
    fs.push_back(asio::co_spawn(runtime::Io().executor(),
                                CallText(c, "svc.Echo", "arg" + std::to_string(i), &replies[i]),
                                asio::use_future));
  }
  std::vector<std::string> got;
  // Waiting for every future before the checks also means that no call is still writing into
  // replies when the test returns.
  for (int i = 0; i < kCalls; ++i) {
    auto s = fs[i].get();
    got.push_back(s ? replies[i].service() : "error: " + s.error().message());
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], "arg" + std::to_string(i));
  EXPECT_EQ(sim.Accepted(), 1u);
}

// An error reply with status 1 surfaces as a system-level error and costs the connection, so the
// following call dials again. Statuses 0 and 2 surface as user-level errors and leave the
// connection in use.
TEST(Client, StatusMapping) {
  struct Case {
    std::uint32_t status;
    ErrorKind kind;
    // Total accepts after the failing call and one good call: 2 means the client redialled, 1
    // means it kept the connection.
    std::size_t connectionsAfterNextCall;
  } cases[] = {{1, ErrorKind::kSystemLevel, 2},
               {0, ErrorKind::kUserLevel, 1},
               {2, ErrorKind::kUserLevel, 1}};
  for (const auto& k : cases) {
    std::atomic<bool> fail{true};
    rpcsim::RpcSim sim([&](const std::shared_ptr<rpcsim::Conn>& conn, const rpcsim::Request& req) {
      auto h = rpcsim::ReplyHeader(req);
      // exchange returns true only the first time, so the first request gets the error and the
      // second a normal reply.
      if (fail.exchange(false)) {
        h.set_error("x\n");
        h.set_status(k.status);
      }
      conn->Reply(h, req.body);
    });
    auto c = ClientFor("svc", sim.Addr());
    Body reply;
    // A marker that decoding would wipe: the codec clears the message first, and the echoed body
    // carries only the service field.
    reply.set_method("untouched");
    auto s = RunCo(CallText(c, "svc.M", "a", &reply));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "x\n");
    EXPECT_EQ(s.error().kind(), k.kind) << "status " << k.status;
    EXPECT_EQ(reply.method(), "untouched");  // the body of an error reply is not decoded
    ASSERT_TRUE(RunCo(CallText(c, "svc.M", "b", &reply)));
    EXPECT_EQ(sim.Accepted(), k.connectionsAfterNextCall) << "status " << k.status;
  }
}

// Checks how a target string and a context lead to an instance, with one row per outcome. The rows
// run in order, which lets the checks after the loop index the recorded requests.
TEST(Client, SelectClientTable) {
  rpcsim::RpcSim sim;
  auto reg = std::make_shared<DefaultRegistry>();
  // "a.b.c" must split into service "a.b" and method "c"; splitting at the first dot would look up
  // "a", which is not registered.
  reg->AddService("a.b", sim.Addr());
  reg->AddService("pinned", sim.Addr());
  reg->AddService("down", "127.0.0.1:1");
  auto c = NewClient({WithRegistry(reg)});
  auto bare = NewClient();
  Context pin = Context::WithTimeout(std::chrono::seconds(5));
  // Service "other" is not registered, yet the pinned call succeeds because
  // DefaultRegistry::GetService looks up the address alone. The header still carries the name
  // "other".
  pin.serviceAddr = sim.Addr();
  Context pinMissing = Context::WithTimeout(std::chrono::seconds(5));
  pinMissing.serviceAddr = "10.0.0.9:77";

  struct Case {
    const char* name;
    std::shared_ptr<Client> client;
    std::string method;
    Context ctx;
    std::string error;  // "" for success
  } cases[] = {
      {"no dot", c, "tovname", Context::WithTimeout(std::chrono::seconds(5)),
       "service.method request ill-formed: tovname"},
      {"last dot splits", c, "a.b.c", Context::WithTimeout(std::chrono::seconds(5)), ""},
      {"no registry", bare, "tovname.GetName", Context::WithTimeout(std::chrono::seconds(5)),
       "service list is empty"},
      {"unknown service", c, "nobody.M", Context::WithTimeout(std::chrono::seconds(5)),
       "service list is empty"},
      {"pinned address", c, "other.M", pin, ""},
      {"pinned address unknown", c, "x.M", pinMissing, "service node not found: x@10.0.0.9:77"},
      {"dial refused", c, "down.M", Context::WithTimeout(std::chrono::seconds(5)),
       "failed to create filter client: dial tcp 127.0.0.1:1: connect: Connection refused"},
  };
  for (const auto& k : cases) {
    Body reply;
    auto s = RunCo(CallText(k.client, k.method, "x", &reply, k.ctx));
    if (k.error.empty()) {
      EXPECT_TRUE(s) << k.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << k.name;
      EXPECT_EQ(s.error().message(), k.error) << k.name;
    }
  }
  auto reqs = sim.Requests();
  // Only the "last dot splits" and "pinned address" rows reach the peer; the others must fail
  // before anything is sent.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header.service(), "a.b");
  EXPECT_EQ(reqs[0].header.method(), "c");
  EXPECT_EQ(reqs[1].header.service(), "other");
}

// The second call must wait for or share the dial begun by the first instead of opening a
// connection of its own.
TEST(Client, TwoConcurrentFirstCallsDialOnce) {
  rpcsim::RpcSim sim;
  auto c = ClientFor("svc", sim.Addr());
  auto both = [&]() -> asio::awaitable<std::pair<Status, Status>> {
    Body r1, r2;
    std::string m = "svc.M", one = "1", two = "2";
    // The && operator runs both calls concurrently and waits for both. It cancels the other side
    // only on an exception, and a failed Status is an ordinary value, so both results are always
    // delivered.
    auto [a, b] = co_await (CallText(c, m, one, &r1) && CallText(c, m, two, &r2));
    co_return std::pair{a, b};
  };
  auto [a, b] = RunCo(both());
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(sim.Accepted(), 1u);
  auto reqs = sim.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].conn, reqs[1].conn);
}

// A close without a reply must fail the waiting call at once rather than at its deadline, and the
// broken connection must not be reused: the second call brings the accept count to 2.
TEST(Client, PeerClosingAfterReadFailsTheCallAndTheNextCallRedials) {
  std::atomic<bool> closeFirst{true};
  rpcsim::RpcSim sim([&](const std::shared_ptr<rpcsim::Conn>& conn, const rpcsim::Request& req) {
    if (closeFirst.exchange(false)) {
      conn->Close();
      return;
    }
    conn->Reply(rpcsim::ReplyHeader(req), req.body);
  });
  auto c = ClientFor("svc", sim.Addr());
  Body reply;
  auto s = RunCo(CallText(c, "svc.M", "a", &reply));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unexpected EOF");
  ASSERT_TRUE(RunCo(CallText(c, "svc.M", "b", &reply)));
  EXPECT_EQ(sim.Accepted(), 2u);
}

// The simulator never answers by itself, so the call ends at its 50 ms deadline. The reply posted
// afterwards finds no waiting caller and must end up as a log line, not in a later call.
TEST(Client, TimeoutAndLateReplyIsAPendingMiss) {
  testkit::ScopedCapture capture;
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<rpcsim::Conn>, rpcsim::Request>> held;
  rpcsim::RpcSim sim([&](const std::shared_ptr<rpcsim::Conn>& conn, const rpcsim::Request& req) {
    std::lock_guard lock(mu);
    held.emplace_back(conn, req);
  });
  auto c = ClientFor("svc", sim.Addr());
  Body reply;
  auto s =
      RunCo(CallText(c, "svc.M", "a", &reply, Context::WithTimeout(std::chrono::milliseconds(50))));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "client request timeout");
  sim.Post([&] {
    std::lock_guard lock(mu);
    auto h = rpcsim::ReplyHeader(held[0].second);
    h.set_service("svc");
    h.set_method("M");
    // The control byte shows that the log escapes peer text: it must appear as the four characters
    // \x01.
    h.set_error("late\x01");
    held[0].first->Reply(h, "");
  });
  // The line is logged when the late reply is received, independently of this thread, so the test
  // polls for it.
  ASSERT_TRUE(testkit::Eventually([&] { return !capture.log->Lines().empty(); }));
  // rfind with position 0 matches only at the start of the line. The prefix stops after the
  // address because the port differs from run to run; the 1 is the sequence number of the first
  // call.
  EXPECT_EQ(capture.log->Lines()[0].rfind(
                "[ERROR] drovan.rpcClient.receive: pending miss: 1 svc.M, 127.0.0.1:", 0),
            0u)
      << capture.log->Joined();
  EXPECT_NE(capture.log->Lines()[0].find("; error: late\\x01"), std::string::npos);
}

// The one-way flag travels as a metadata entry added beside the caller's own, which must survive.
// Since nobody waits for the simulator's echo, it is logged as a pending miss for sequence 1.
TEST(Client, OneWayCallCompletesOnceSentAndCarriesTheMark) {
  testkit::ScopedCapture capture;
  rpcsim::RpcSim sim;  // answers anyway
  auto c = ClientFor("svc", sim.Addr());
  Context ctx = Context::WithTimeout(std::chrono::seconds(5));
  ctx.ignoreReply = true;
  ctx.metaData = std::make_shared<std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"trace", "t1"}});
  Body reply;
  ASSERT_TRUE(RunCo(CallText(c, "svc.Notify", "n", &reply, ctx)));
  // The call completes on sending, so the peer may not have read the request yet when RunCo
  // returns.
  ASSERT_TRUE(sim.WaitRequests(1));
  auto h = sim.Requests()[0].header;
  EXPECT_EQ(h.metadata().at("drovan_ignore_reply"), "yes");
  EXPECT_EQ(h.metadata().at("trace"), "t1");
  ASSERT_TRUE(testkit::Eventually([&] { return !capture.log->Lines().empty(); }));
  EXPECT_NE(capture.log->Lines()[0].find("pending miss: 1 "), std::string::npos);
}

// The four bytes are already a valid record: 0A is field 1 with a length, 02 the length, then
// "hi". The body must arrive byte for byte, and its echo decodes to service "hi".
TEST(Client, BroadcastArgIsSentUnchanged) {
  rpcsim::RpcSim sim;
  auto c = ClientFor("svc", sim.Addr());
  Body reply;
  auto call = [&]() -> asio::awaitable<Status> {
    BroadcastArg raw{std::string("\x0A\x02hi", 4)};
    auto s = co_await c->Call(Context::WithTimeout(std::chrono::seconds(5)), "svc.M", raw, &reply);
    co_return s;
  };
  ASSERT_TRUE(RunCo(call()));
  EXPECT_EQ(sim.Requests()[0].body, std::string("\x0A\x02hi", 4));
  EXPECT_EQ(reply.service(), "hi");
}

// The 200 ms deadline is shorter than the 3 s dial limit, so the deadline has to cut the dial
// short.
TEST(Client, DialGivesUpAtTheCallsDeadline) {
  testsupport::UnansweredPort slow;
  std::string addr = "127.0.0.1:" + std::to_string(slow.port());
  auto c = ClientFor("slow", addr);
  Body reply;
  auto s = RunCo(
      CallText(c, "slow.M", "x", &reply, Context::WithTimeout(std::chrono::milliseconds(200))));
  ASSERT_FALSE(s);
  // Where the kernel admits the connection after all, the reply wait ends it instead;
  // either way the call ends at its deadline.
  if (s.error().message() != "client request timeout") {
    EXPECT_EQ(s.error().message(),
              "failed to create filter client: dial tcp " + addr + ": i/o timeout");
  }
}

// With the clock at 1000000 and three instances the remainder is 1, which picks index 1, "b". A
// single instance is returned without consulting the clock, so the read count stays at 1, and an
// empty list is an error.
TEST(Balancer, PicksByClockModuloAndNeverReadsItForOne) {
  int reads = 0;
  DefaultBalancer b([&] {
    ++reads;
    return std::int64_t{1000000};
  });
  std::vector<ServiceInfo> three = {
      {"s@a", "s", "a", {}}, {"s@b", "s", "b", {}}, {"s@c", "s", "c", {}}};
  auto got = b.Next({}, three, "s.M");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Addr, "b");
  auto one = b.Next({}, {three[2]}, "s.M");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Addr, "c");
  EXPECT_EQ(reads, 1);
  auto none = b.Next({}, {}, "s.M");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "service list is empty");
}

}  // namespace
}  // namespace drovan
