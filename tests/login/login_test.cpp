// The user-name login end to end: client sockets, the listeners, the exchange on the parent
// link, the simulated user server, the hall answer and the business Redis.
#include <atomic>
#include <thread>

#include "api/username/client.h"
#include "api/username/exchange.h"
#include "dizazovi/openid.h"
#include "gprotocol/des.h"
#include "gprotocol/dispatch.h"
#include "internal/env/env.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/runtime/io.h"
#include "tests/login/fixture.h"

namespace logintest {
namespace {

namespace cl = api::username::client;
using Mode = platformsim::UserServer::Mode;

// Adds the two answer decoders to the shared fixture. Both check the message id and record
// mismatches with EXPECT, so they still return a value and the caller's own comparison reports the
// test it belongs to.
class Login : public LoginServer {
 protected:
  // Returns the result byte of a failure answer, whose body is that byte plus a four-byte user id.
  // A body that does not decode gives 0, which no caller expects, and leaves *userID as it was.
  static std::uint8_t Failed(const gprotocol::Message& m, std::uint32_t* userID = nullptr) {
    EXPECT_EQ(m.GetMessageID(), 4);
    auto f = cl::DecodeLoginFailed(m.GetBody());
    EXPECT_TRUE(f);
    EXPECT_EQ(m.GetBody().size(), 5u);
    if (!f) return 0;
    if (userID) *userID = f->UserID;
    return f->Result;
  }
  // Falls back to a default-built reply when decoding fails, so the test goes on instead of
  // reading an empty result.
  static cl::LoginReply Succeeded(const gprotocol::Message& m) {
    EXPECT_EQ(m.GetMessageID(), 3);
    auto r = cl::DecodeLoginReply(m.GetBody());
    EXPECT_TRUE(r);
    return r.value_or(cl::LoginReply{});
  }
};

TEST_F(Login, SuccessSendsTheExactRouteRecordAndAnswersTheHall) {
  platformsim::Account a;
  a.password = platformsim::PasswordDigest("secret1");
  a.userID = 81001;
  a.guid = Fixed(0x40);
  users_->SetAccount("alice", a);
  ASSERT_TRUE(dizazovi::AddAESKey("1001", "31", "0123456789abcdef"));

  auto c = Checked();
  // Counted after the check version is done, so that the difference further down belongs to the
  // login alone.
  const std::size_t before = users_->Count();
  // The values are chosen to be found again upstream: 4242 as the user id and 0x11223344 at body
  // offset 124. The closing 0 in the braces means no claimed channel id, which selects request
  // 21771.
  auto m = c->Login({"secret1", "alice", {1, 2, 3, 4, 5, 6}, 4242, 0}, 0x11223344);
  auto r = Succeeded(m);
  EXPECT_EQ(r.GUID, Fixed(0x40));  // the user server's GUID
  EXPECT_EQ(r.UserID, 81001u);
  EXPECT_EQ(r.ServerIP, 0x0A010203u);
  EXPECT_EQ(r.ServerPort, kHallPort);
  EXPECT_EQ(r.ServerIPStr, "10.1.2.3");
  EXPECT_TRUE(r.ServerIPArr.empty());
  // The login data opens only with the key added above for the pair 1001 and 31. Its Ext is the
  // user id in decimal, and its TraceID ties it to this connection's GUID.
  auto data = dizazovi::DecryptOpenIDData("1001", "31", r.LoginData);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->Method, "virtual");
  EXPECT_EQ(data->Ext, "81001");
  EXPECT_EQ(data->TraceID, c->guid.String());

  auto reqs = users_->Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  const auto& q = reqs.back();
  EXPECT_EQ(q.msgID, 21771);
  EXPECT_EQ(q.route.GUID, c->guid);
  EXPECT_EQ(q.route.FromServer, kServerID);
  EXPECT_EQ(q.route.ToServer, kUserServerID);
  EXPECT_EQ(q.route.ServerType, 3);
  EXPECT_EQ(q.route.Reserved, 0);
  // The length agrees with the last fields checked: two bytes at 144 and one at 146 end the body
  // at 147.
  ASSERT_EQ(q.body.size(), 147u);
  EXPECT_EQ(q.userID, 4242u);
  EXPECT_EQ(q.password, platformsim::PasswordDigest("secret1"));
  EXPECT_EQ(q.userName, "alice");
  EXPECT_EQ(gprotocol::GetU32(&q.body[120]), 0x7F000001u);  // the client's address
  EXPECT_EQ(gprotocol::GetU32(&q.body[124]), 0x11223344u);
  EXPECT_EQ(gprotocol::GetU32(&q.body[128]), 1001u);
  EXPECT_EQ(gprotocol::GetU32(&q.body[132]), 31u);
  EXPECT_EQ(gprotocol::GetU32(&q.body[136]), 0x0102u);
  EXPECT_EQ(gprotocol::GetU16(&q.body[144]), 0x0004);  // platform bits cut
  EXPECT_EQ(q.body[146], 1);
  // The clear password never goes upstream.
  EXPECT_EQ(std::string(q.body.begin(), q.body.end()).find("secret1"), std::string::npos);
}

// A non-zero last credential is the claimed channel id. 905 is accepted and moves the login to
// request 21781, while 42 is refused before the user server hears of it.
TEST_F(Login, ClaimedChannelIdChoosesVersion4OrIsRefused) {
  users_->SetAccount("vodi", "secret1", 905905);
  auto c = Checked();
  auto r = Succeeded(c->Login({"secret1", "vodi", {}, 0, 905}));
  EXPECT_EQ(r.UserID, 905905u);
  auto q = users_->Requests().back();
  EXPECT_EQ(q.msgID, 21781);
  // Four bytes longer than the 147 of a login without a channel id.
  ASSERT_EQ(q.body.size(), 151u);
  EXPECT_EQ(q.userfromId, 905u);

  // Taken after the accepted login, which did go upstream, so an unchanged count speaks for the
  // refusal only.
  const std::size_t before = users_->Count();
  EXPECT_EQ(Failed(c->Login({"secret1", "vodi", {}, 0, 42})), 255);
  EXPECT_EQ(users_->Count(), before);
}

TEST_F(Login, RequestRefusalsSendNothingUpstream) {
  struct Case {
    std::string name;
    // A function rather than ready bytes, because the credentials are enciphered with a GUID the
    // client learns only once it has connected.
    std::function<gprotocol::Bytes(const gprotocol::UUID&)> body;
    bool checkVersion;
    std::uint8_t result;
  };
  auto creds = [](std::string pw, std::string name, std::uint32_t from = 0) {
    // Captures by copy: the returned function runs long after the parameters of creds are gone.
    return [=](const gprotocol::UUID& g) {
      return cl::LoginByUsernameBody(1, 1, cl::EncipherCredentials({pw, name, {}, 0, from}, g));
    };
  };
  // Only one thing is wrong in each row, so the result names the check that fired: 2 for the
  // password length, 1 for the name length, 255 for the rest.
  const std::vector<Case> cases = {
      {"password of 5", creds("12345", "alice"), true, 2},
      {"password of 17", creds("12345678901234567", "alice"), true, 2},
      {"name of 1", creds("secret1", "a"), true, 1},
      {"name of 17", creds("secret1", "abcdefghijklmnopq"), true, 1},
      {"block of 12 bytes",
       [](const gprotocol::UUID&) {
         return cl::LoginByUsernameBody(1, 1, gprotocol::Bytes(12, 3));
       },
       true, 255},
      {"body of 4 bytes", [](const gprotocol::UUID&) { return gprotocol::Bytes(4, 1); }, true, 255},
      {"no check version", creds("secret1", "alice"), false, 255},
      {"unlisted channel id", creds("secret1", "alice", 911), true, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Tcp(loop_, listeners_->TCPPort());
    if (c.checkVersion) {
      client->CheckVersion();
    } else {
      // A refused check version names the GUID but stores no context.
      client->Send(19, gprotocol::Bytes(17, 0));
      auto r = cl::DecodeCheckVersionReply(client->Recv()->GetBody());
      ASSERT_EQ(r->Result, 2);
      // The client keeps the GUID even though it was refused, so its credentials are enciphered
      // correctly and the absent context is the only reason left for the 255.
      client->guid = r->GUID;
    }
    const std::size_t before = users_->Count();
    client->Send(17, c.body(client->guid));
    auto m = client->Recv();
    ASSERT_TRUE(m);
    // Starts at 1 so that the 0 expected below must have come from the answer.
    std::uint32_t uid = 1;
    EXPECT_EQ(Failed(*m, &uid), c.result);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(users_->Count(), before);
    // An answered probe shows that the refusal did not close the connection. The context is
    // present exactly where the check version had passed.
    EXPECT_TRUE(Probe(*client).present == c.checkVersion);  // still open
  }
}

// Six wrong passwords are each answered with 2 and bring the counter to 6. From then on even the
// right password gets 7, decided from Redis without asking the user server. The key uses the name
// as the client typed it: Carol is counted under u:Carol:pwderr although the user server replies
// with carol.
TEST_F(Login, PasswordErrorsLockTheNameWithoutUpstreamTraffic) {
  struct Case {
    std::string name;
    std::string replyName;  // how the user server spells it back
  };
  for (const auto& c : std::vector<Case>{{"bob", ""}, {"Carol", "carol"}}) {
    SCOPED_TRACE(c.name);
    platformsim::Account a;
    a.password = platformsim::PasswordDigest("right-pw");
    a.userID = 700;
    a.replyName = c.replyName;
    users_->SetAccount(c.name, a);
    // A count left over from an earlier run would lock the name before the sixth error.
    RedisCmd({"DEL", "u:" + c.name + ":pwderr"});
    auto client = Checked();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Failed(client->Login({"wrong-pw", c.name, {}, 0, 0})), 2);
    // Raw Redis protocol: a string of length 1 holding 6.
    EXPECT_EQ(RedisCmd({"GET", "u:" + c.name + ":pwderr"}), "$1\r\n6\r\n");
    const std::size_t before = users_->Count();
    EXPECT_EQ(Failed(client->Login({"right-pw", c.name, {}, 0, 0})), 7);  // "limit"
    EXPECT_EQ(users_->Count(), before);
    const std::string ttl = RedisCmd({"TTL", "u:" + c.name + ":pwderr"});
    ASSERT_TRUE(ttl.starts_with(":")) << ttl;
    // An integer reply looks like ":1799\r\n". Dropping the colon leaves digits, and stoi stops at
    // the line end. The key lives for at most 1800 seconds, with 100 allowed for a slow run; a key
    // without expiry would answer -1 and fail here.
    const int secs = std::stoi(ttl.substr(1));
    EXPECT_GT(secs, 1700);
    EXPECT_LE(secs, 1800);
  }
}

TEST_F(Login, CounterValuesThatAreNoNumberDoNotLock) {
  users_->SetAccount("odd", "secret1", 909);
  auto c = Checked();
  // "6x" is the telling value: a parser that stops at the first non-digit would read 6 and lock
  // the name.
  for (std::string v : {"abc", "6x", ""}) {
    SCOPED_TRACE(v);
    RedisCmd({"SET", "u:odd:pwderr", v});
    EXPECT_EQ(Succeeded(c->Login({"secret1", "odd", {}, 0, 0})).UserID, 909u);
  }
  RedisCmd({"SET", "u:odd:pwderr", "17"});
  EXPECT_EQ(Failed(c->Login({"secret1", "odd", {}, 0, 0})), 7);
  // A success does not reset the counter.
  RedisCmd({"SET", "u:odd:pwderr", "5"});
  // 5 is the highest count that still lets a login through, and it must read 5 again afterwards.
  EXPECT_EQ(Succeeded(c->Login({"secret1", "odd", {}, 0, 0})).UserID, 909u);
  EXPECT_EQ(RedisCmd({"GET", "u:odd:pwderr"}), "$1\r\n5\r\n");
}

TEST_F(Login, UnreachableRedisNeitherLocksNorFailsTheLogin) {
  users_->SetAccount("noredis", "secret1", 808);
  auto orig = env::GetBusinessRedisConn();
  env::redis::Options dead;
  dead.addr = "127.0.0.1:1";
  // Bounds how long a login can hang on the dead address.
  dead.connectTimeout = 500ms;
  auto client = env::redis::Client::New(dead, runtime::Io().executor());
  ASSERT_TRUE(client);
  env::Env e;
  e.businessRedisConn = *client;
  env::SetForTest(e);
  // Puts the working client back even if an assertion leaves the test early; the environment is
  // global, so later tests would otherwise run without Redis.
  struct Restore {
    std::shared_ptr<env::redis::Client> orig;
    ~Restore() {
      env::Env e;
      e.businessRedisConn = orig;
      env::SetForTest(e);
    }
  } restore{orig};
  logging::Capture cap;
  auto c = Checked();
  EXPECT_EQ(Succeeded(c->Login({"secret1", "noredis", {}, 0, 0})).UserID, 808u);
  EXPECT_EQ(Failed(c->Login({"wrong-pw", "noredis", {}, 0, 0})), 2);
  // Only the wrong password tries to raise the counter, so two logins leave one such line.
  EXPECT_EQ(CountOf(cap, "incr pwd-err failed", c->guid.String()), 1u);
}

TEST_F(Login, NoUserServerKnown) {
  // 3 is the server type, the same value the route record carries for the user server.
  ASSERT_TRUE(pf_.parent->SendLeave(kUserServerID, 3));
  Barrier();
  auto c = Checked();
  const std::size_t before = users_->Count();
  EXPECT_EQ(Failed(c->Login({"secret1", "alice", {}, 0, 0})), 255);
  EXPECT_EQ(users_->Count(), before);
  // The refusal must give back its limiter slot, or repeated failures would use up the limit.
  EXPECT_EQ(rate::Default().InUse(), 0);
  ASSERT_TRUE(pf_.parent->SendNotice(0x7009, {kUserServerID, 3, 0x7F000001, 0}));
  Barrier();
  users_->SetAccount("alice", "secret1", 81001);
  EXPECT_EQ(Succeeded(c->Login({"secret1", "alice", {}, 0, 0})).UserID, 81001u);
}

TEST_F(Login, ReplyLengths) {
  users_->SetAccount("len0", "secret1", 1000);
  users_->SetAccount("len5", "secret1", 5555, 0, 5);  // locked account
  struct Case {
    std::string account;
    std::size_t length;
    std::uint32_t userfromId;
    std::uint8_t result;
    std::uint32_t userID;
    std::string err;
  };
  // The lengths sit on both sides of each boundary. With code 5, 80 bytes yield the code but user
  // id 0, and 81 yield 5555 too. A success needs 97 bytes; 96 is refused. Channel id 901 takes the
  // other request, whose errors are worded differently.
  const std::vector<Case> cases = {
      {"len0", 72, 0, 255, 0, "DecodeMsgRouteLoginByUsernameReply:bad message"},
      {"len5", 80, 0, 5, 0, "DecodeMsgRouteLoginByUsernameReply222:code: 5"},
      {"len5", 81, 0, 5, 5555, "DecodeMsgRouteLoginByUsernameReply222:code: 5"},
      {"len0", 96, 0, 255, 0, "DecodeMsgRouteLoginByUsernameReply:illegel reply"},
      {"len0", 97, 0, 0, 1000, ""},
      {"len0", 72, 901, 255, 0, "err DecodeMsgRouteLoginByUsernameReply:bad message"},
      {"len5", 81, 901, 5, 5555, "err DecodeMsgRouteLoginByUsernameReply2:code: 5"},
  };
  // One connection serves the whole table, so a refused reply must leave it fit for the next
  // login.
  auto c = Checked();
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.length) + "/" + std::to_string(tc.userfromId));
    users_->SetReplyLength(tc.length);
    logging::Capture cap;
    auto m = c->Login({"secret1", tc.account, {}, 0, tc.userfromId});
    if (tc.result == 0) {
      EXPECT_EQ(Succeeded(m).UserID, tc.userID);
    } else {
      std::uint32_t uid = 1;
      EXPECT_EQ(Failed(m, &uid), tc.result);
      EXPECT_EQ(uid, tc.userID);
      // The quotes matter: without the opening one, the bad message text of the first row would
      // also match inside the row that begins with err.
      EXPECT_EQ(CountOf(cap, "\"err\":\"" + tc.err + "\"", c->guid.String()), 1u) << cap.Text();
    }
  }
}

TEST_F(Login, ProposedHallThatIsNotOnlineFailsWithBusy) {
  // The password is right and the last argument proposes hall 99999, so the failure comes after
  // the user server has answered.
  users_->SetAccount("nohall", "secret1", 1234, 99999);
  logging::Capture cap;
  auto c = Checked();
  EXPECT_EQ(Failed(c->Login({"secret1", "nohall", {}, 0, 0})), 6);
  EXPECT_EQ(CountOf(cap, "hall dispatch: not available hall", c->guid.String()), 1u);
}

TEST_F(Login, OpenCoreBreakerRefusesWithoutUpstreamTraffic) {
  circuitbreaker::Rule rule;
  rule.Id = "test-slow";
  rule.Resource = "corecb";
  rule.Strategy = circuitbreaker::Strategy::SlowRequestRatio;
  rule.RetryTimeout = 60s;
  // With a minimum of one request and a threshold of 0, a single slow call opens the breaker. The
  // first login takes about 20 ms against 0 allowed and still succeeds; the second finds the
  // breaker open and gets 11. The 60 s retry time keeps it open for the rest of the test.
  rule.MinRequestAmount = 1;
  rule.StatInterval = 10s;
  rule.MaxAllowedRt = 0ms;  // every request that takes a millisecond is slow
  rule.Threshold = 0;
  ASSERT_TRUE(circuitbreaker::Default().LoadRules({rule}));
  // The breaker is shared by the process, so the rule is removed on any way out of the test.
  struct Reset {
    ~Reset() { (void)circuitbreaker::Default().LoadRules({}); }
  } reset;
  users_->SetAccount("slow", "secret1", 2468);
  users_->SetMode(Mode::Delayed, 20ms);
  logging::Capture cap;
  auto c = Checked();
  EXPECT_EQ(Succeeded(c->Login({"secret1", "slow", {}, 0, 0})).UserID, 2468u);
  const std::size_t before = users_->Count();
  EXPECT_EQ(Failed(c->Login({"secret1", "slow", {}, 0, 0})), 11);
  EXPECT_EQ(users_->Count(), before);
  EXPECT_EQ(CountOf(cap, "circuit breaker is open", c->guid.String()), 1u);
  EXPECT_EQ(rate::Default().InUse(), 0);
}

TEST_F(Login, DuplicateReplyReachesTheClientOnce) {
  users_->SetAccount("twice", "secret1", 4321);
  users_->SetMode(Mode::Duplicate);
  logging::Capture cap;
  auto c = Checked();
  EXPECT_EQ(Succeeded(c->Login({"secret1", "twice", {}, 0, 0})).UserID, 4321u);
  // The second copy finds a full slot or none; the client hears nothing more of it.
  EXPECT_TRUE(Eventually(
      [&] { return CountOf(cap, "username login reply failed", c->guid.String()) == 1; }));
  EXPECT_TRUE(Probe(*c).present);  // the next message is the probe's answer
}

TEST_F(Login, TimeoutThenTheLateReplyIsNotTakenByTheNextLogin) {
  users_->SetAccount("late", "secret1", 111);
  users_->SetAccount("next", "secret1", 222);
  // Shortens the wait before the login starts, so that the silent user server leads to a quick
  // timeout.
  api::username::SetReplyWait(100ms);
  users_->SetMode(Mode::Silent);
  logging::Capture cap;
  auto c = Checked();
  EXPECT_EQ(Failed(c->Login({"secret1", "late", {}, 0, 0})), 255);
  EXPECT_TRUE(
      Eventually([&] { return CountOf(cap, "\"err\":\"timeout\"", c->guid.String()) >= 1; }));
  // The reply comes after the exchange gave up: it finds no waiter.
  EXPECT_EQ(users_->ReleaseHeld(), 1u);
  EXPECT_TRUE(Eventually([&] { return CountOf(cap, "client is offline", c->guid.String()) >= 1; }));
  users_->SetMode(Mode::Answer);
  // Back to a long wait, so that a slow machine does not time out the login that must succeed.
  api::username::SetReplyWait(10s);
  EXPECT_EQ(Succeeded(c->Login({"secret1", "next", {}, 0, 0})).UserID, 222u);
}

TEST_F(Login, LateReplyWhileTheNextLoginWaitsIsNotTakenForIt) {
  // Distinct user ids show whose reply the client was given: 1601 for bench would mean the late
  // one was taken.
  users_->SetAccount("alice", "secret1", 1601);
  users_->SetAccount("bench", "secret1", 1602);
  platformsim::Account dora;
  dora.password = platformsim::PasswordDigest("secret1");
  dora.userID = 1603;
  dora.replyName = "dora";  // the user server's spelling
  users_->SetAccount("Dora", dora);
  logging::Capture cap;
  auto c = Checked();
  // `first` times out; its reply comes while the login of `next` waits, just before
  // the reply for `next`. What the client gets for `next`:
  auto lateThenNext = [&](const std::string& first, const std::string& next) {
    users_->SetMode(Mode::Silent);
    api::username::SetReplyWait(100ms);
    EXPECT_EQ(Failed(c->Login({"secret1", first, {}, 0, 0})), 255);
    api::username::SetReplyWait(10s);
    const std::size_t before = users_->Count();
    c->SendLogin({"secret1", next, {}, 0, 0});
    // The second request must have arrived before anything is released. Then both replies are
    // held, the late one first, and both come while the second login waits.
    EXPECT_TRUE(users_->WaitRequests(before + 1));
    EXPECT_EQ(users_->ReleaseHeld(), 2u);
    return c->Recv();
  };
  auto m = lateThenNext("alice", "bench");
  ASSERT_TRUE(m);
  EXPECT_EQ(Succeeded(*m).UserID, 1602u);
  EXPECT_TRUE(Eventually(
      [&] { return CountOf(cap, "username login reply failed", "\"err\":\"late reply\"") == 1; }));
  // A reply spelt differently from the request is still the waiting login's own.
  m = lateThenNext("Dora", "Dora");
  ASSERT_TRUE(m);
  // Both held replies carry dora and 1603, so this does not tell which one was used. It shows that
  // the different spelling is accepted; the probe shows that the other reply is not passed on.
  EXPECT_EQ(Succeeded(*m).UserID, 1603u);
  EXPECT_TRUE(Probe(*c).present);  // and the client hears nothing more
}

TEST_F(Login, ForgedReplyOnAClientConnectionIsIgnored) {
  users_->SetAccount("real", "secret1", 333);
  users_->SetMode(Mode::Silent);
  auto c = Checked();
  const std::size_t before = users_->Count();
  c->SendLogin({"secret1", "real", {}, 0, 0});
  // The exchange must already be waiting, or the forged reply would fail for want of a waiter and
  // prove nothing.
  ASSERT_TRUE(users_->WaitRequests(before + 1));
  const auto dropped = gprotocol::DroppedByKindCount();
  gprotocol::Bytes forged(97, 0);
  // Had the forged body been taken, the login would report 999 instead of 333.
  gprotocol::PutU32(&forged[73], 999);
  gprotocol::MsgBaseRoute route;
  route.GUID = c->guid;
  c->Send(21742, forged, route);
  // The true reply is released only after the drop has been counted, which fixes the order of the
  // two.
  ASSERT_TRUE(Eventually([&] { return gprotocol::DroppedByKindCount() > dropped; }));
  EXPECT_EQ(users_->ReleaseHeld(), 1u);
  auto m = c->Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(Succeeded(*m).UserID, 333u);
}

TEST_F(Login, ClientLeavingEndsTheWait) {
  users_->SetAccount("gone", "secret1", 444);
  users_->SetMode(Mode::Silent);
  logging::Capture cap;
  auto c = Checked();
  const std::size_t before = users_->Count();
  c->SendLogin({"secret1", "gone", {}, 0, 0});
  ASSERT_TRUE(users_->WaitRequests(before + 1));
  c->Close();
  EXPECT_TRUE(Eventually([&] { return CountOf(cap, "canceled by peer", c->guid.String()) >= 1; }));
  // Ending the wait must also free the slot, though nobody is left to answer.
  EXPECT_TRUE(Eventually([] { return rate::Default().InUse() == 0; }));
}

TEST_F(Login, LimiterHoldsThreeHundredAndRefusesTheNextAtOnce) {
  users_->SetAccount("crowd", "secret1", 555);
  users_->SetMode(Mode::Silent);
  // A fresh limiter of 300 makes the count exact. The silent user server keeps each login waiting,
  // and a waiting login holds its slot.
  rate::ResetForTest(300);
  std::vector<std::unique_ptr<Client>> clients;
  const std::size_t before = users_->Count();
  for (int i = 0; i < 300; ++i) {
    clients.push_back(Checked());
    clients.back()->SendLogin({"secret1", "crowd", {}, 0, 0});
  }
  ASSERT_TRUE(users_->WaitRequests(before + 300));
  EXPECT_EQ(rate::Default().InUse(), 300);
  // Connecting and checking the version work while the 300 slots are taken; only the login is
  // refused.
  auto extra = Checked();
  EXPECT_EQ(Failed(extra->Login({"secret1", "crowd", {}, 0, 0})), 11);
  EXPECT_EQ(users_->Count(), before + 300);
  EXPECT_EQ(users_->ReleaseHeld(), 300u);
  for (auto& c : clients) {
    auto m = c->Recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(Succeeded(*m).UserID, 555u);
  }
  // Polled, since a slot may be freed shortly after its client has read the answer.
  EXPECT_TRUE(Eventually([] { return rate::Default().InUse() == 0; }));
}

TEST_F(Login, DeviceWeightChoosesTheGroup) {
  users_->SetAccount("heavy", "secret1", 666);
  // The weight is stored under the device name the client reports in its check version; 50 is
  // enough to move this device to the white group.
  RedisCmd({"HSET", "userweight", "HEAVY-DEVICE", "50"});
  auto c = Checked(1001, 31, "HEAVY-DEVICE");
  auto r = Succeeded(c->Login({"secret1", "heavy", {}, 0, 0}));
  EXPECT_EQ(r.ServerIPStr, "10.9.9.9");  // white group
  EXPECT_EQ(r.ServerPort, kWhitePort);
}

TEST_F(Login, WebSocketClientGetsMiniGameAddresses) {
  users_->SetAccount("mini", "secret1", 777);
  for (bool base64 : {false, true}) {
    SCOPED_TRACE(base64);
    auto c = Ws(loop_, listeners_->WSPort(), base64);
    ASSERT_EQ(c->CheckVersion(1001, 31, "DEVICE-IGNORED", "l-abc1.example.com").Result, 0);
    auto v = Probe(*c);
    EXPECT_TRUE(v.IsWebsocket);
    EXPECT_EQ(v.Host, "l-abc1.example.com");
    auto r = Succeeded(c->Login({"secret1", "mini", {}, 0, 0}));
    EXPECT_EQ(r.UserID, 777u);
    EXPECT_EQ(r.ServerPort, kMiniPort);
    EXPECT_EQ(r.ServerIP, 0x7F000001u);
    // The real address travels inside the token: port, bar, IP. Both host names carry the same
    // token, and ServerIPStr repeats the first entry, whereas a TCP client gets a plain IP and an
    // empty list.
    const std::string addr = std::to_string(kMiniPort) + "|127.0.0.1";
    const std::string token = gprotocol::Encode2(
        std::span(reinterpret_cast<const std::uint8_t*>(addr.data()), addr.size()));
    ASSERT_EQ(r.ServerIPArr.size(), 2u);
    EXPECT_EQ(r.ServerIPArr[0], "c1-abc.example.com/" + token);
    EXPECT_EQ(r.ServerIPArr[1], "c2-abc.example.com/" + token);
    EXPECT_EQ(r.ServerIPStr, r.ServerIPArr[0]);
  }
}

}  // namespace
}  // namespace logintest
