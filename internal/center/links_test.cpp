// The links against the platform simulator on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "configs/configs.h"
#include "gprotocol/dispatch.h"
#include "gprotocol/tcp_transport.h"
#include "internal/center/center.h"
#include "internal/hall/hall.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"
#include "tests/platform/platformsim.h"
#include "tests/support/temp_dir.h"

namespace center {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platformsim::Center;
using platformsim::Parent;
using platformsim::Platform;
using platformsim::RegisterScript;

constexpr std::uint32_t kXor = 0x5A5A1234;

// Exit statuses handed to the terminate function.
struct Ends {
  // Guards statuses: ends are added on the I/O threads while the test thread reads and waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> statuses;
  void Add(int s) {
    std::lock_guard lock(mu);
    statuses.push_back(s);
    cv.notify_all();
  }
  // Gives -1 while no end has been recorded, so "nothing happened" cannot be mistaken for the 255
  // that the tests expect.
  int First() {
    std::lock_guard lock(mu);
    return statuses.empty() ? -1 : statuses.front();
  }
  // Returns true at once if n ends are already recorded, so n == 0 never waits, and false after
  // ten seconds. Statuses are never removed, so ends that came before the call count too.
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return statuses.size() >= n; });
  }
};

constexpr std::uint16_t kClientProbe = 0x1234;
// Atomic because the handler raises it on an I/O thread while the test reads it. It is not reset
// between tests; the expectation is that it stays at 0 for the whole run.
std::atomic<int> heartbeatsDispatched{0};
Ends clientProbes;  // arrivals of kClientProbe on client connections

class Links : public ::testing::Test {
 protected:
  // The dispatch table is filled before any connection exists, as at start-up.
  static void SetUpTestSuite() {
    runtime::Io().Start();
    RegisterHandlers();
    gprotocol::RegHandler(
        0xFFFF,
        [](gprotocol::SocketPtr, gprotocol::Message) -> asio::awaitable<void> {
          ++heartbeatsDispatched;
          co_return;
        },
        gprotocol::kUpstreamLinks);
    gprotocol::RegHandler(
        kClientProbe,
        [](gprotocol::SocketPtr, gprotocol::Message) -> asio::awaitable<void> {
          clientProbes.Add(0);
          co_return;
        },
        gprotocol::kClientConnections);
  }

  // Brings the process-wide link settings back to a known state, since a test may have replaced
  // any of them. The terminate function holds its own reference to this test's Ends, so an end
  // that arrives late from an earlier test lands in that test's object and not in the new one.
  void SetUp() override {
    ends_ = std::make_shared<Ends>();
    SetLinkEnd({[] { return 0ms; }, [e = ends_](int s) { e->Add(s); }});
    SetLinkOptions({});
    SetNameLookup(nullptr);
    Context().Reset();
  }

  // Also called by hand in the middle of a test. The reset at the end drops the stored links, so a
  // second call finds none, waits for nothing and passes.
  void TearDown() override {
    // Every stored link ends once; wait for those ends before the next test.
    std::size_t links = 0;
    // A link that the test has already seen closed is still stored and still counted; its end is
    // already in statuses, so the wait covers only what is left. With one parent end recorded and
    // both links stored, the wait is for a second status.
    for (auto so : {GetCenterSocket(), GetParentSocket()}) {
      if (!so) continue;
      ++links;
      so->Close();
    }
    EXPECT_TRUE(ends_->WaitCount(links));
    pf_.Stop();
    Context().Reset();
  }

  // Fills in a parent password unless noParentPass_ is set, so most tests need no options. A
  // failed ASSERT leaves only this function, not the calling test.
  void StartPlatform(Center::Options c = {}, Parent::Options p = {}) {
    if (c.parentPass.empty() && !noParentPass_) c.parentPass = "parent-secret";
    auto pf = Platform::Start(runtime::Io().executor(), std::move(c), std::move(p));
    ASSERT_TRUE(pf) << pf.error().message();
    pf_ = *pf;
  }

  // Call it after StartPlatform, because it takes the port from the running simulator. Without a
  // platform it uses a closed port, which makes the dial fail.
  configs::EnvOpt Config() {
    configs::EnvOpt o;
    o.Center.IP = "127.0.0.1";
    o.Center.Port = pf_.center ? pf_.center->Port() : testsupport::ClosedPort();
    o.Center.Password = "center-secret";
    o.Center.ParentPassXor = kXor;
    o.LocalName = "login-test";
    o.Version = 3;
    o.Drovan.AppName = "loginsvr-app";
    return o;
  }

  // Installs the configuration, then runs Init on the I/O executor and blocks until it finishes.
  // It has to be called from the test thread: waiting on an I/O thread would hold up the work
  // being waited for.
  runtime::Status RunInit(configs::EnvOpt opt) {
    EXPECT_TRUE(configs::Install(std::move(opt)));
    return asio::co_spawn(runtime::Io().executor(), Init(), asio::use_future).get();
  }
  runtime::Status RunInit() { return RunInit(Config()); }

  // Messages of one link are handled in order: once the answer to this command is back,
  // everything sent on that link before it has been handled.
  // The parent announces its servers from a task of its own, so a barrier can overtake
  // them: wait (bounded) until the user server and the first hall are known.
  static void WaitAnnounced() {
    // At most 500 rounds of 10 ms, about five seconds. Running out is not reported here, so
    // callers assert the user server or the hall themselves afterwards.
    for (int i = 0; i < 500 && !(GetUserServer() && hall::Default().IsOnline(64001)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Each call uses a new id, starting at 1000, and the answer must carry the same id in its first
  // two bytes. An answer left over from an earlier command therefore fails the comparison and is
  // not taken for this one.
  static void Barrier(platformsim::Peer& peer) {
    static std::uint16_t next = 1000;
    const std::uint16_t id = next++;
    // The 1 asks for an answer; with 0 there would be nothing to wait for. The content of the
    // answer does not matter, only its id.
    ASSERT_TRUE(peer.Send(platformsim::Peer::NewCommand(id, u"barrier", 1, {})));
    auto answer = peer.WaitFor(0x500E);
    ASSERT_TRUE(answer) << "barrier " << id << " not answered; " << peer.Describe();
    ASSERT_EQ(gprotocol::GetU16(answer->GetBody().data()), id);
  }

  std::shared_ptr<Ends> ends_;
  Platform pf_;
  // Must be set before StartPlatform, which reads it to decide whether to supply a parent
  // password.
  bool noParentPass_ = false;
};

TEST_F(Links, RegistersWithCenterThenParent) {
  int lookups = 0;
  SetNameLookup(
      [&](std::string, std::chrono::seconds) -> asio::awaitable<runtime::Result<std::string>> {
        ++lookups;
        co_return std::string("from-lookup");
      });
  Parent::Options p;
  p.script.password = "parent-secret";
  p.halls = {{64001, 5, 0x7F000001, 9100}, {64002, 5, 0, 9101}};
  StartPlatform({}, p);
  // The capture starts before Init so that the dial and register lines of both links are in it.
  logging::Capture cap;
  ASSERT_TRUE(RunInit());
  EXPECT_EQ(lookups, 0);  // local_name is set

  auto reg = pf_.center->WaitFor(0x7000);
  ASSERT_TRUE(reg);
  auto r = platformsim::DecodeRegistration(*reg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NameUtf8(), "login-test");
  EXPECT_EQ(r->PasswordUtf8(), "center-secret");
  EXPECT_EQ(r->Type, 4u);
  EXPECT_EQ(r->Version, 3u);
  EXPECT_EQ(r->NeedServerInfo, 1);
  EXPECT_EQ(r->ServerFlag, 0x2800u);
  // The registration carries the GUID of the link it was sent on. The two links have different
  // GUIDs, which is checked below.
  EXPECT_EQ(r->GUID, GetCenterSocket()->GetGuid());

  auto preg = platformsim::DecodeRegistration(*pf_.parent->WaitFor(0x7000));
  ASSERT_TRUE(preg);
  EXPECT_EQ(preg->NameUtf8(), "login-test");
  EXPECT_EQ(preg->PasswordUtf8(), "parent-secret");
  EXPECT_EQ(preg->GUID, GetParentSocket()->GetGuid());
  EXPECT_NE(preg->GUID, r->GUID);

  EXPECT_EQ(GetLoginServer()->ID, 7001u);
  EXPECT_EQ(FromUtf16(GetLoginServer()->Name), "login-test");
  EXPECT_EQ(GetCenterSocket()->GetKind(), gprotocol::Kind::CenterLink);
  EXPECT_EQ(GetParentSocket()->GetKind(), gprotocol::Kind::ParentLink);

  // Both waits are needed: the first covers the parent's separate announcing task, the second
  // makes sure that the notices sent before it have been handled, including the one for 64002 that
  // leaves no trace in the directory.
  WaitAnnounced();
  Barrier(*pf_.parent);
  ASSERT_TRUE(GetUserServer());
  EXPECT_EQ(GetUserServer()->ID, 3001u);
  EXPECT_TRUE(hall::Default().IsOnline(64001));
  EXPECT_FALSE(hall::Default().IsOnline(64002));  // handshake without an address

  // The addresses must be in the log, and neither password may be.
  const std::string log = cap.Text();
  EXPECT_NE(log.find("dial and register center(127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("dial and register parent(127.0.0.1:"), std::string::npos);
  EXPECT_EQ(log.find("center-secret"), std::string::npos);
  EXPECT_EQ(log.find("parent-secret"), std::string::npos);
}

// The center sends no parent password here, so the login server derives one from its id 7001 and
// the configured constant. The parent's script expects that same text, so registration succeeds
// only if both sides derive it alike.
TEST_F(Links, ParentPasswordFromTheConstant) {
  noParentPass_ = true;
  Parent::Options p;
  p.script.password = ParentFallbackPassword(7001, kXor);
  StartPlatform({}, p);
  logging::Capture cap;
  ASSERT_TRUE(RunInit());
  auto preg = platformsim::DecodeRegistration(*pf_.parent->WaitFor(0x7000));
  ASSERT_TRUE(preg);
  EXPECT_EQ(preg->PasswordUtf8(), ParentFallbackPassword(7001, kXor));
  EXPECT_TRUE(preg->PasswordUtf8().starts_with("00000000"));
  EXPECT_EQ(cap.Text().find(ParentFallbackPassword(7001, kXor)), std::string::npos);
}

// With neither a password from the center nor a constant to derive one, start-up stops after the
// center stage and before anything is registered with the parent, hence the count of 0 below.
TEST_F(Links, NoParentPasswordAndNoConstantFails) {
  noParentPass_ = true;
  StartPlatform();
  auto opt = Config();
  opt.Center.ParentPassXor = 0;
  auto st = RunInit(opt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("dialCenterAndParent111 err:no parent password"))
      << st.error().message();
  EXPECT_EQ(pf_.parent->Received(0x7000), 0u);
}

TEST_F(Links, NameLookupWhenLocalNameIsEmpty) {
  struct Case {
    runtime::Result<std::string> answer;
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back({std::string("looked-up"), ""});
  cases.push_back({std::string(""), "dialCenterAndParent222 err:service name is empty"});
  cases.push_back({runtime::Fail("no instance"),
                   "dialCenterAndParent222 err:env.GetDrovanClient err:no instance"});
  // Each round goes through a full fixture cycle by hand, because a successful case leaves two
  // links and a stored identity that would leak into the next one. The fixture's own TearDown
  // cleans up after the last round.
  for (auto& c : cases) {
    SCOPED_TRACE(c.err);
    TearDown();
    SetUp();
    std::string askedApp;
    // Captures locals by reference, which holds because RunInit blocks until Init, the user of the
    // lookup, has finished.
    SetNameLookup([&](std::string app,
                      std::chrono::seconds) -> asio::awaitable<runtime::Result<std::string>> {
      askedApp = app;
      co_return c.answer;
    });
    StartPlatform();
    auto opt = Config();
    // An empty local name is what makes Init ask the lookup, with the Drovan application name from
    // Config().
    opt.LocalName.clear();
    auto st = RunInit(opt);
    EXPECT_EQ(askedApp, "loginsvr-app");
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      auto r = platformsim::DecodeRegistration(*pf_.center->WaitFor(0x7000));
      EXPECT_EQ(r->NameUtf8(), "looked-up");
      EXPECT_EQ(FromUtf16(GetLoginServer()->Name), "looked-up");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// The center names a closed port for the parent, so start-up can succeed only if the gateway
// address is dialled in its place.
TEST_F(Links, LocalGatewayRedirectsTheParentLink) {
  Center::Options c;
  c.parentPort = testsupport::ClosedPort();  // what the center names is only logged
  StartPlatform(c);
  auto opt = Config();
  opt.LocalGateway = "127.0.0.1:" + std::to_string(pf_.parent->Port());
  logging::Capture cap;
  ASSERT_TRUE(RunInit(opt));
  EXPECT_TRUE(pf_.parent->WaitFor(0x7000));
  EXPECT_NE(cap.Text().find("addrParent:127.0.0.1:" + std::to_string(c.parentPort)),
            std::string::npos);
  EXPECT_NE(cap.Text().find("\"addr\":\"" + opt.LocalGateway + "\""), std::string::npos);
}

struct Refusal {
  const char* name;
  // A default script lets that side behave normally, so a case changes just the side whose refusal
  // it tests.
  RegisterScript center, parent;
  std::string err;  // beginning of the error
};

class Refusals : public Links, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, StartUpStops) {
  const Refusal& r = GetParam();
  // The second value bounds the wait for a register reply; 300 ms keeps the silent cases short.
  // The connect gets the longer 3000 ms so that it does not time out first.
  SetLinkOptions({3000ms, 300ms, 1 << 20});
  Center::Options c;
  c.script = r.center;
  Parent::Options p;
  p.script = r.parent;
  StartPlatform(c, p);
  auto st = RunInit();
  ASSERT_FALSE(st);
  // Compares only as many characters as the case gives, and prints the whole message on failure.
  EXPECT_EQ(st.error().message().substr(0, r.err.size()), r.err) << st.error().message();
  // The failed link was closed; its end reaches the terminate function.
  EXPECT_TRUE(ends_->WaitCount(1));
  EXPECT_EQ(ends_->First(), 255);
}

// The prefix tells the stage: 222 for the center, 111 for the parent. The cut lengths pick
// different checks: 16 bytes miss the code that follows the 16-byte GUID, 60 bytes have the code
// but lose later fields, and 10 bytes of a parent reply are a partial fixed record, reported as
// unexpected EOF.
INSTANTIATE_TEST_SUITE_P(
    Scripts, Refusals,
    ::testing::Values(
        Refusal{"center_code", {.code = 3}, {}, "dialCenterAndParent222 err:register code: 3"},
        Refusal{"center_password",
                {.password = "other"},
                {},
                "dialCenterAndParent222 err:register code: 5"},
        Refusal{"center_short", {.cutAt = 16}, {}, "dialCenterAndParent222 err:bad message"},
        Refusal{"center_cut_fields", {.cutAt = 60}, {}, "dialCenterAndParent222 err:bad message"},
        Refusal{"center_silent", {.silent = true}, {}, "dialCenterAndParent222 err:timeout"},
        Refusal{"center_closes", {.close = true}, {}, "dialCenterAndParent222 err:stop"},
        Refusal{"parent_code", {}, {.code = 2}, "dialCenterAndParent111 err:register code: 2"},
        Refusal{"parent_short", {}, {.cutAt = 10}, "dialCenterAndParent111 err:unexpected EOF"},
        Refusal{"parent_silent", {}, {.silent = true}, "dialCenterAndParent111 err:timeout"},
        Refusal{"parent_closes", {}, {.close = true}, "dialCenterAndParent111 err:stop"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Links, UnreachableCenter) {
  auto st = RunInit();  // no platform: the center port is closed
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("dialCenterAndParent222 err:dial tcp 127.0.0.1:"))
      << st.error().message();
  // A failed dial stores no link, so TearDown has no end to wait for.
  EXPECT_FALSE(GetCenterSocket());
}

// A center that takes no connection (a listener whose backlog is full answers no SYN):
// the connect gives up at its time-out and start-up stops with the dial error.
TEST_F(Links, CenterThatNeverAnswersTheConnectTimesOut) {
  testsupport::UnansweredPort center;
  // The connect limit is 200 ms and the reply limit 20 seconds, so a quick failure can come only
  // from the connect.
  SetLinkOptions({200ms, 20000ms, 1 << 20});
  logging::Capture cap;
  configs::EnvOpt o = Config();
  o.Center.Port = center.port();
  auto st = RunInit(o);
  ASSERT_FALSE(st);
  const std::string addr = "127.0.0.1:" + std::to_string(center.port());
  EXPECT_EQ(st.error().message(), "dialCenterAndParent222 err:dial tcp " + addr + ": i/o timeout");
  EXPECT_NE(cap.Text().find("dail center(" + addr + ") error: dial tcp " + addr + ": i/o timeout"),
            std::string::npos)
      << cap.Text();
  EXPECT_FALSE(GetCenterSocket());
}

// Losing the parent link after a good start-up must reach the terminate function with 255, without
// any call from the test.
TEST_F(Links, ClosedLinkEndsTheProcessWith255) {
  StartPlatform();
  ASSERT_TRUE(RunInit());
  logging::Capture cap;
  pf_.parent->CloseLinks();
  ASSERT_TRUE(ends_->WaitCount(1));
  EXPECT_EQ(ends_->First(), 255);
  EXPECT_NE(cap.Text().find("close socket: 127.0.0.1:"), std::string::npos);
}

TEST_F(Links, ClosedLinkDuringShutdownDoesNotEndTheProcess) {
  StartPlatform();
  ASSERT_TRUE(RunInit());
  logging::Capture cap;
  // Has to come before the links are closed, or the end could still be reported as a status.
  DisarmLinkEnd();
  pf_.parent->CloseLinks();
  bool seen = false;
  // Polls the log for up to ten seconds, because no status arrives that the test could wait on.
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = cap.Text().find("upstream link closed during shutdown") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(ends_->First(), -1);
  // Armed again for the center link that the fixture closes.
  SetLinkEnd({[] { return 0ms; }, [e = ends_](int s) { e->Add(s); }});
  // The parent link's end passed without a status. If the link stayed stored, TearDown would count
  // it and wait for a second end that never comes.
  Context().SetParentSocket(nullptr);
}

// After start-up nobody is waiting for a register reply. Two more are sent, and exactly one error
// line is expected from them.
TEST_F(Links, LateRegisterRepliesAreNotRead) {
  StartPlatform();
  ASSERT_TRUE(RunInit());
  logging::Capture cap;
  for (int i = 0; i < 2; ++i) {
    gprotocol::Message m = gprotocol::NewMessage(0x7001);
    m.SetBody(gprotocol::Bytes(17, 0));
    ASSERT_TRUE(pf_.center->Send(std::move(m)));
  }
  // Both replies have been handled once this returns, so a missing second line means it was not
  // logged, not that it is still on its way.
  Barrier(*pf_.center);
  const std::string log = cap.Text();
  auto first = log.find("register server error: channel was blocked");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("register server error: channel was blocked", first + 1), std::string::npos);
}

// Connections from elsewhere on the machine reach the parent's listener (a port free a moment
// ago is dialled by another test: a server start-up's probe, a login server meant to fail):
// what the parent sends still goes to the login server's link, past one that never speaks the
// protocol and one that spoke and has gone.
TEST_F(Links, StrayConnectionsTakeNoneOfTheParentsSends) {
  StartPlatform();
  ASSERT_TRUE(RunInit());
  asio::io_context io;
  asio::ip::tcp::socket probe(io), gone(io);
  const asio::ip::tcp::endpoint parent(asio::ip::make_address("127.0.0.1"), pf_.parent->Port());
  probe.connect(parent);
  // Bytes that are no frame of this protocol; the connection stays open, so the parent must cope
  // with a peer that never identifies itself.
  asio::write(probe, asio::buffer(std::string_view("*1\r\n$4\r\nPING\r\n")));
  gone.connect(parent);
  auto heart = gprotocol::NewMessage(gprotocol::MsgIDKeepAlive);
  heart.SetBody(gprotocol::NewMsgHeart(1).ToBytes());
  const gprotocol::Bytes frame = heart.Encode();
  asio::write(gone, asio::buffer(frame));
  // Waits until the parent has taken the frame, so that this connection counts as one that has
  // spoken before it is closed.
  ASSERT_TRUE(pf_.parent->WaitReceived(gprotocol::MsgIDKeepAlive, 1));
  gone.close();
  // The parent notices the close in its own time; going on earlier would test an open connection
  // and not one that has gone.
  for (int i = 0; i < 1000 && pf_.parent->Describe().find("(closed)") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Three connections: the login server's link, the probe and the closed one. The barrier then
  // passes only if its command goes out on the first of them.
  ASSERT_NE(pf_.parent->Describe().find("3 accepted"), std::string::npos) << pf_.parent->Describe();
  Barrier(*pf_.parent);
}

TEST_F(Links, HeartbeatsAreNotDispatched) {
  StartPlatform();
  auto opt = Config();
  opt.Center.Timeout = std::chrono::seconds(1);
  ASSERT_TRUE(RunInit(opt));
  for (int i = 0; i < 3; ++i) {
    gprotocol::Message hb = gprotocol::NewMessage(0xFFFF);
    hb.SetBody(gprotocol::NewMsgHeart().ToBytes());
    ASSERT_TRUE(pf_.parent->Send(std::move(hb)));
  }
  Barrier(*pf_.parent);
  // SetUpTestSuite registers a handler for 0xFFFF on upstream links, so a dispatched heartbeat
  // would be counted. The barrier before this ensures that the three have been handled.
  EXPECT_EQ(heartbeatsDispatched.load(), 0);
  // With center.timeout set the links send heartbeats of their own.
  EXPECT_TRUE(pf_.center->WaitReceived(0xFFFF, 1));
  EXPECT_TRUE(pf_.parent->WaitReceived(0xFFFF, 1));
}

TEST_F(Links, NoticesKeepUserServerAndHalls) {
  StartPlatform();
  ASSERT_TRUE(RunInit());
  WaitAnnounced();
  Barrier(*pf_.parent);
  ASSERT_TRUE(GetUserServer());
  ASSERT_EQ(GetUserServer()->ID, 3001u);

  auto& center = *pf_.center;
  // Port 0 is fine here: a user server is stored without an address check.
  ASSERT_TRUE(center.SendNotice(0x7006, {3002, 3, 0x7F000001, 0}));
  ASSERT_TRUE(center.SendLeave(3001, 3));  // an earlier user server: ignored
  Barrier(center);
  ASSERT_TRUE(GetUserServer());
  EXPECT_EQ(GetUserServer()->ID, 3002u);
  ASSERT_TRUE(center.SendLeave(3002, 3));
  Barrier(center);
  EXPECT_FALSE(GetUserServer());

  ASSERT_TRUE(center.SendNotice(0x7006, {64100, 5, 0x7F000001, 9200}));
  Barrier(center);
  EXPECT_TRUE(hall::Default().IsOnline(64100));

  // A leave and a join in one segment: taken in that order.
  auto leave = gprotocol::NewMessage(0x7007);
  leave.SetBody(MsgCommonServerLeavePlatform{64100, 5}.Encode());
  auto join = gprotocol::NewMessage(0x7006);
  join.SetBody(CommonServer{64100, 5, 0x7F000001, 9200}.Encode());
  // Order matters: handling the join first and the leave second would end with the hall offline.
  ASSERT_TRUE(center.SendTogether({std::move(leave), std::move(join)}));
  Barrier(center);
  EXPECT_TRUE(hall::Default().IsOnline(64100));
}

TEST_F(Links, CommandsAndTheirAnswers) {
  StartPlatform();
  ASSERT_TRUE(RunInit());
  auto& center = *pf_.center;
  // The answer must go back the way the command came: 2 to 7001 becomes 7001 to 2, with the GUID
  // unchanged.
  gprotocol::MsgBaseRoute route;
  route.GUID.bytes[3] = 7;
  route.FromServer = 2;
  route.ToServer = 7001;
  route.ServerType = 4;

  ASSERT_TRUE(
      center.Send(platformsim::Peer::NewCommand(41, u"lua LOCKHALL(64201, 64202)", 1, route)));
  auto ok = center.WaitFor(0x500E);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->GetRoute());
  EXPECT_EQ(ok->GetRoute()->FromServer, 7001);
  EXPECT_EQ(ok->GetRoute()->ToServer, 2);
  EXPECT_EQ(ok->GetRoute()->GUID, route.GUID);
  // Two bytes of command id and a fixed 512-byte text. On success the text is all zeros.
  ASSERT_EQ(ok->GetBody().size(), 514u);
  EXPECT_EQ(gprotocol::GetU16(ok->GetBody().data()), 41);
  EXPECT_TRUE(
      std::all_of(ok->GetBody().begin() + 2, ok->GetBody().end(), [](auto b) { return b == 0; }));
  EXPECT_TRUE(hall::Default().IsLocked(64201));
  EXPECT_TRUE(hall::Default().IsLocked(64202));

  ASSERT_TRUE(center.Send(platformsim::Peer::NewCommand(42, u"SELECT Now", 1, route)));
  auto refused = center.WaitFor(0x500E);
  ASSERT_TRUE(refused);
  const auto& b = refused->GetBody();
  std::u16string text;
  // Reads UTF-16 units up to the first zero unit; the i + 1 test keeps a full or odd-sized body
  // from being read past its end.
  for (std::size_t i = 2; i + 1 < b.size() && gprotocol::GetU16(b.data() + i); i += 2) {
    text += static_cast<char16_t>(gprotocol::GetU16(b.data() + i));
  }
  // The refusal quotes the command in lower case, although it was sent as "SELECT Now".
  EXPECT_EQ(text, u"command(select now) not supported");

  // Flag 0: carried out, not answered; the next answer is the barrier's.
  ASSERT_TRUE(center.Send(platformsim::Peer::NewCommand(43, u"lua UNLOCKHALL(64201)", 0, route)));
  Barrier(center);
  EXPECT_FALSE(hall::Default().IsLocked(64201));
}

// The same frames on a client connection change nothing.
TEST_F(Links, ClientConnectionsCannotSendPlatformMessages) {
  auto ex = runtime::Io().executor();
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(ex);
  // The kernel completes the connect from the listener's backlog, so connecting before accept on
  // the same thread does not block.
  peer.connect(acc.local_endpoint());
  auto so = gprotocol::Socket::NewSocket(gprotocol::MakeTcpTransport(acc.accept()));
  // Set before Start, so that the very first frame is already judged as coming from a client.
  so->SetKind(gprotocol::Kind::Client);
  so->SetHeartbeatInterval({});
  so->Start();

  gprotocol::Bytes wire;
  auto add = [&](gprotocol::Message m) {
    auto b = m.Encode();
    wire.insert(wire.end(), b.begin(), b.end());
  };
  auto notice = gprotocol::NewMessage(0x7009);
  notice.SetBody(CommonServer{3999, 3, 0x7F000001, 0}.Encode());
  add(std::move(notice));
  add(platformsim::Peer::NewCommand(1, u"lua LOCKHALL(64999)", 1, {}));
  auto reg = gprotocol::NewMessage(0x7001);
  reg.SetBody(gprotocol::Bytes(17, 0));
  add(std::move(reg));
  // The probe goes last. Messages of one connection are handled in order, so once it arrives the
  // three frames before it have been dealt with and the checks below are final.
  add(gprotocol::NewMessage(kClientProbe));
  asio::write(peer, asio::buffer(wire));
  ASSERT_TRUE(clientProbes.WaitCount(1));
  EXPECT_FALSE(GetUserServer());
  EXPECT_FALSE(hall::Default().IsLocked(64999));
  so->Close();
}

}  // namespace
}  // namespace center
