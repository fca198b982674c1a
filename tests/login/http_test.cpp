// The JSON account routes end to end on both HTTP ports: the request frame, the user-name
// and guest logins, role allocation and the liveness routes, against the simulated user and
// database servers and a real business Redis.
#include <nlohmann/json.hpp>

#include "api/http/frame.h"
#include "api/username/exchange.h"
#include "configs/thirdparty.h"
#include "dizazovi/openid.h"
#include "gprotocol/bytes.h"
#include "gprotocol/des.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/server/node_context.h"
#include "internal/server/reply_channel.h"
#include "tests/login/fixture.h"

namespace logintest {
namespace {

using Mode = platformsim::UserServer::Mode;
using Reply = HttpClient::Reply;

// Answers are compared as text, so the order of the keys counts. A name login fails with
// "serveriparr" as null, while a successful login outside the mini-games gives an empty array. The
// guest answer has neither that key nor "logindata".
constexpr std::string_view kUsernameFailure =
    R"({"status":255,"msg":"unknown","guid":"","userid":0,"serverip":"","serverport":0,)"
    R"("serveripstr":"","serveriparr":null,"logindata":""})";
constexpr std::string_view kGuestFailure =
    R"({"status":255,"msg":"unknown","guid":"","userid":0,"serverip":"","serverport":0,)"
    R"("serveripstr":""})";
constexpr std::string_view kRoleFailure = R"({"status":255,"msg":"unknown","username":""})";

// Lower case, to match the GUIDs in the JSON answers. Comparing records as hex also makes a
// mismatch readable in the test output.
std::string HexOf(std::span<const std::uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) (s += k[x >> 4]) += k[x & 15];
  return s;
}

// Two digits make one byte, so "f0eb" gives F0, EB. The text needs two digits for every byte of
// the digest; std::stoi or substr throws if it runs out.
platformsim::Digest DigestOf(std::string_view hex) {
  platformsim::Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return d;
}

// The name login's failure answer. Callers leave the user id at 0 except for a locked account,
// where the client is told whose account it is. The message goes in without JSON escaping, so it
// must hold no quotes.
std::string Failure(int status, std::string_view msg, std::uint32_t userID = 0) {
  return R"({"status":)" + std::to_string(status) + R"(,"msg":")" + std::string(msg) +
         R"(","guid":"","userid":)" + std::to_string(userID) +
         R"(,"serverip":"","serverport":0,"serveripstr":"","serveriparr":null,"logindata":""})";
}

// Adds JSON accounts and requests to the login fixture. The route tests send a body, compare the
// exact answer, then use the GUID of the upstream record to check that the request left nothing
// behind.
class Http : public LoginServer {
 protected:
  // An account the JSON login reaches with `password`.
  static void SetAccount(std::string_view name, std::string_view password, std::uint32_t userID,
                         std::uint32_t hallID = 0, std::uint8_t result = 0) {
    platformsim::Account a;
    // The JSON login hashes a clear password in its own way, so an account stored in the socket
    // form would be refused here with code 2.
    a.password = platformsim::JSONPasswordDigest(password);
    a.userID = userID;
    a.hallID = hallID;
    a.result = result;
    users_->SetAccount(name, a);
  }
  void TearDown() override {
    // The hook is process-wide. If it stayed set, the routes would go on throwing in the tests
    // that follow.
    api::http::SetFaultHookForTest(nullptr);
    LoginServer::TearDown();
  }

  // Opens a new connection for each call. Port 0 stands for the WebSocket listener's port, which
  // serves these routes as well.
  Reply Post(std::string_view path, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             std::uint16_t port = 0) {
    HttpClient c(loop_, port ? port : listeners_->WSPort());
    return c.Post(path, body, headers);
  }
  // The values are pasted in unescaped. `extra` must begin with a comma, as in ,"userfromid":7,
  // because it follows the last key.
  static std::string Login(std::string_view name, std::string_view password,
                           std::string_view extra = "") {
    return R"({"username":")" + std::string(name) + R"(","password":")" + std::string(password) +
           R"(","appid":1001,"channelid":31)" + std::string(extra) + "}";
  }
  // The request's slots and context are gone once its answer is out.
  static void ExpectReleased(const gprotocol::UUID& guid) {
    // Polls because the answer can reach the client before the server has finished cleaning up.
    // The limiter is shared, so this also requires that no other request is still running.
    EXPECT_TRUE(Eventually([&] { return server::ReplyChannelCount(guid) == 0; }));
    EXPECT_TRUE(Eventually([] { return rate::Default().InUse() == 0; }));
  }
  // The pool may end up larger than it was, so anything from `before` upwards passes; a context
  // that was not given back leaves it short.
  static void ExpectPoolWhole(std::size_t before) {
    EXPECT_TRUE(Eventually([&] { return server::NodeContextPoolSize() >= before; }));
  }
};

// A body that is not a valid record still gets status 200, with the failure inside the JSON.
// Negative or fractional numbers, a number sent as text and anything after the closing brace all
// count as invalid, whatever the method.
TEST_F(Http, FrameRefusesWhatIsNoRecordOnBothPorts) {
  const char* bodies[] = {"", "null", "[]", R"("x")", R"({"appid":-1})", R"({"appid":1.5})",
                          R"({"version":"1"})", "{} x"};
  const std::size_t before = users_->Count();
  const std::size_t pool = server::NodeContextPoolSize();
  for (std::uint16_t port : HttpPorts()) {
    HttpClient c(loop_, port);  // one kept-alive connection for the whole table
    for (const char* body : bodies) {
      for (const char* method : {"POST", "GET", "PUT"}) {
        SCOPED_TRACE(std::string(method) + " " + body + " on " + std::to_string(port));
        Reply r = c.Do(method, "/loginbyusername", body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, kUsernameFailure);
      }
    }
  }
  EXPECT_EQ(users_->Count(), before);
  // Unchanged at once, without polling, so a refused frame leaves no context outstanding.
  EXPECT_EQ(server::NodeContextPoolSize(), pool);
  // No route sets a bound of its own: the server's body limit answers.
  EXPECT_EQ(Post("/loginbyusername", std::string(server::kDefaultMaxBodyBytes + 1, ' ')).status,
            413);
}

// The name login refuses null, whereas the guest route takes it as a record without keys. An empty
// body or an array is still refused.
TEST_F(Http, OtherRoutesReadNullAsAnEmptyRecord) {
  users_->SetGuest("", platformsim::GuestAccount{0, 5150});
  for (std::uint16_t port : HttpPorts()) {
    HttpClient c(loop_, port);
    EXPECT_EQ(c.Post("/loginbyguest", "").body, kGuestFailure);
    EXPECT_EQ(c.Post("/loginbyguest", "[1]").body, kGuestFailure);
    EXPECT_EQ(c.Post("/allocrole", "").body, kRoleFailure);
    // 1e3 equals 1000, but a number written with an exponent is not accepted for an integer field.
    EXPECT_EQ(c.Post("/allocrole", R"({"avatar":1e3})").body, kRoleFailure);
    // null: no keys, so the empty guest name goes upstream.
    auto r = nlohmann::json::parse(c.Post("/loginbyguest", " null ").body);
    EXPECT_EQ(r["status"], 0);
    EXPECT_EQ(r["userid"], 5150);
    EXPECT_EQ(users_->Requests().back().userName, "");
  }
}

// The body is not even valid JSON, so an "ok" shows that these routes don't parse it.
TEST_F(Http, LivenessAnswersOkForAnyMethodAndBodyWithoutALogLine) {
  logging::Capture cap;
  for (std::uint16_t port : HttpPorts()) {
    HttpClient c(loop_, port);
    for (const char* path : {"/logintest", "/othertest"}) {
      for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
        Reply r = c.Do(method, path, "{not json");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ok");
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
  EXPECT_EQ(cap.Lines().size(), 0u) << cap.Text();
}

// Runs the same login on both ports and checks the whole path: the record sent upstream, the
// answer built from the hall, and the encrypted login data.
TEST_F(Http, UsernameLoginSendsTheExactRecordAndAnswersTheHall) {
  // The account's field is the registration digest of "Secret12".
  const std::string name36 = "abcdefghijklmnopqrstuvwxyz0123456789";
  platformsim::Account a;
  a.password = DigestOf("f0cc88f0deea05e3ebfb002d9a62957c");
  a.userID = 81001;
  a.guid = Fixed(0x40);
  users_->SetAccount(name36, a);
  // The login data is encrypted under the key of this application and channel. The test registers
  // one so that it can decrypt the answer below.
  ASSERT_TRUE(dizazovi::AddAESKey("1001", "31", "0123456789abcdef"));

  for (std::uint16_t port : HttpPorts()) {
    SCOPED_TRACE(port);
    const std::size_t before = users_->Count();
    // The name sent is the 36 characters plus "wxyz". The record has room for 36, so the extra
    // four are cut and the account stored under name36 is found.
    const std::string body =
        R"({"apptype":"app","version":258,"appid":1001,"channelid":31,"clienttype":61444,)"
        R"("devicecode":"","gameshortname":287454020,"islusmaplatform":true,"username":")" +
        name36 + R"(wxyz","password":"secret12","macaddress":"x","userid":4242})";
    Reply r = Post("/loginbyusername", body, {{"X-Forwarded-For", "203.0.113.7"}}, port);
    ASSERT_EQ(r.status, 200);

    auto reqs = users_->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& q = reqs.back();
    EXPECT_EQ(q.msgID, 21771);
    EXPECT_EQ(q.route.FromServer, kServerID);
    EXPECT_EQ(q.route.ToServer, kUserServerID);
    gprotocol::ByteWriter want;
    want.Put(std::uint32_t{4242}).Put(std::uint8_t{0}).PutBytes(std::array<std::uint8_t, 3>{});
    want.PutBytes(a.password);
    for (char ch : name36) want.Put(static_cast<std::uint16_t>(ch));
    want.PutBytes(std::array<std::uint8_t, 24>{});
    want.Put(std::uint32_t{0xCB007107}).Put(std::uint32_t{287454020});
    want.Put(std::uint32_t{1001}).Put(std::uint32_t{31}).Put(std::uint64_t{258});
    // 61444 is 0xF004, and the name login clears the four top bits, leaving 0x0004. The last byte
    // is "islusmaplatform" as the client sent it.
    want.Put(std::uint16_t{0x0004}).Put(std::uint8_t{1});
    EXPECT_EQ(HexOf(q.body), HexOf(want.Take()));

    auto j = nlohmann::json::parse(r.body);
    // The encrypted text is taken from the answer and put back into the expected one; its content
    // is checked by decrypting it, where Ext is the user id and TraceID the request's GUID.
    const std::string loginData = j["logindata"];
    EXPECT_EQ(r.body, R"({"status":0,"msg":"OK","guid":"404142434445464748494a4b4c4d4e4f",)"
                      R"("userid":81001,"serverip":"10.1.2.3","serverport":9200,)"
                      R"("serveripstr":"10.1.2.3","serveriparr":[],"logindata":")" +
                          loginData + R"("})");
    auto data = dizazovi::DecryptOpenIDData("1001", "31", loginData);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(data->Ext, "81001");
    EXPECT_EQ(data->TraceID, q.route.GUID.String());
    ExpectReleased(q.route.GUID);
  }
}

// A password of 32 hex digits, in either case, is used as a finished digest. That lets it match an
// account stored in the socket form, which the clear text does not.
TEST_F(Http, HexDigestOfThePasswordReachesASocketAccount) {
  users_->SetAccount("sockuser", "Secret12", 4711);
  for (const char* pw : {"98dfa50eee50910cb49bb06e65230e7d", "98DFA50EEE50910CB49BB06E65230E7D"}) {
    auto j = nlohmann::json::parse(Post("/loginbyusername", Login("sockuser", pw)).body);
    EXPECT_EQ(j["status"], 0) << pw;
    EXPECT_EQ(j["userid"], 4711);
  }
  // The clear password is the registration road's form, not the socket road's.
  EXPECT_EQ(Post("/loginbyusername", Login("sockuser", "Secret12")).body,
            Failure(2, "password error"));
}

// The app type is compared without regard to case but is not trimmed: "MINIGAME " with a trailing
// space counts as an ordinary application, which gets the hall address and an empty list.
TEST_F(Http, MiniGameByAppTypeInAnyCase) {
  SetAccount("mini", "secret1", 777);
  const std::string addr = std::to_string(kMiniPort) + "|127.0.0.1";
  const std::string token = gprotocol::Encode2(
      std::span(reinterpret_cast<const std::uint8_t*>(addr.data()), addr.size()));
  for (const char* type : {"minigame", "MiniGame", "MINIGAME"}) {
    const std::string extra =
        std::string(R"(,"apptype":")") + type + R"(","logindomain":"l-abc1.example.com")";
    auto j = nlohmann::json::parse(Post("/loginbyusername", Login("mini", "secret1", extra)).body);
    ASSERT_EQ(j["status"], 0) << type;
    EXPECT_EQ(j["serverport"], kMiniPort);
    // "l-abc1" gives one host for each prefix, c1 and c2, with the same token. The single address
    // field repeats the first entry.
    EXPECT_EQ(j["serveriparr"], nlohmann::json::array({"c1-abc.example.com/" + token,
                                                        "c2-abc.example.com/" + token}));
    EXPECT_EQ(j["serveripstr"], "c1-abc.example.com/" + token);
  }
  auto j = nlohmann::json::parse(Post(
      "/loginbyusername",
      Login("mini", "secret1", R"(,"apptype":"MINIGAME ","logindomain":"l-abc1.example.com")"))
                                     .body);
  EXPECT_EQ(j["serveriparr"], nlohmann::json::array());
  EXPECT_EQ(j["serveripstr"], "10.1.2.3");
}

// The list "1,5-7,9" includes both ends of its range, so 7 is accepted and 8 is not. Without an id
// the old record, 21771, is sent; a listed id chooses 21781; an unlisted one is refused with code
// 1 before anything goes out.
TEST_F(Http, UserfromIdChoosesTheRecordVersion) {
  ASSERT_TRUE(configs::InitThirdPartyText("userfromid:\n  vodidavi: \"1,5-7,9\"\n", "test.yaml"));
  // Puts the usual range back even if an ASSERT ends the test early, since the third-party
  // configuration is shared.
  struct Restore {
    ~Restore() {
      (void)configs::InitThirdPartyText("userfromid:\n  vodidavi: \"900-910\"\n", "test.yaml");
    }
  } restore;
  SetAccount("vodi", "secret1", 905);
  const struct {
    std::uint32_t id;
    std::uint16_t msgID;  // 0: nothing upstream
  } cases[] = {{0, 21771}, {7, 21781}, {8, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::size_t before = users_->Count();
    Reply r = Post("/loginbyusername",
                   Login("vodi", "secret1", ",\"userfromid\":" + std::to_string(c.id)));
    if (c.msgID == 0) {
      EXPECT_EQ(r.body, Failure(1, "username error"));
      EXPECT_EQ(users_->Count(), before);
      continue;
    }
    EXPECT_EQ(nlohmann::json::parse(r.body)["userid"], 905);
    auto q = users_->Requests().back();
    EXPECT_EQ(q.msgID, c.msgID);
    // The newer record is the 147-byte one with four bytes added at the end, so the id sits at
    // offset 147.
    EXPECT_EQ(q.body.size(), c.id ? 151u : 147u);
    if (c.id) {
      EXPECT_EQ(gprotocol::GetU32(&q.body[147]), c.id);
    }
  }
}

TEST_F(Http, UsernameFailures) {
  SetAccount("alice", "secret1", 81001);
  SetAccount("locked", "secret1", 5555, 0, 5);
  // The counters live in a real Redis and outlast a run, so an old value would spoil the exact
  // count expected below.
  RedisCmd({"DEL", "u:alice:pwderr", "u:held:pwderr"});

  EXPECT_EQ(Post("/loginbyusername", Login("alice", "wrong")).body, Failure(2, "password error"));
  EXPECT_EQ(RedisCmd({"GET", "u:alice:pwderr"}), "$1\r\n1\r\n");
  // The reply looks like ":1800" and substr(1) drops the colon. Redis gives -1 for a key without
  // expiry and -2 for a missing one, so a positive value proves that the counter will run out.
  const int ttl = std::stoi(RedisCmd({"TTL", "u:alice:pwderr"}).substr(1));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 1800);

  // With six errors on record even the right password is refused with 7, and the user server is
  // not asked.
  RedisCmd({"SET", "u:alice:pwderr", "6"});
  std::size_t before = users_->Count();
  EXPECT_EQ(Post("/loginbyusername", Login("alice", "secret1")).body, Failure(7, "limit"));
  EXPECT_EQ(users_->Count(), before);
  RedisCmd({"DEL", "u:alice:pwderr"});

  EXPECT_EQ(Post("/loginbyusername", Login("locked", "secret1")).body,
            Failure(5, "locked", 5555));

  // No reply: the wait ends, the slot goes with the request, a late reply finds none.
  users_->SetMode(Mode::Silent);
  // A short wait makes the timeout come quickly. It is set back to ten seconds further down,
  // before the remaining step.
  api::username::SetReplyWait(std::chrono::milliseconds(50));
  logging::Capture cap;
  EXPECT_EQ(Post("/loginbyusername", Login("alice", "secret1")).body, kUsernameFailure);
  // The failure answer has an empty GUID, so the request's own GUID has to be read from the
  // upstream record.
  const gprotocol::UUID guid = users_->Requests().back().route.GUID;
  ExpectReleased(guid);
  EXPECT_EQ(users_->ReleaseHeld(), 1u);
  EXPECT_TRUE(Eventually([&] { return CountOf(cap, "client is offline", guid.String()) == 1; }));
  users_->SetMode(Mode::Answer);
  api::username::SetReplyWait(std::chrono::seconds(10));

  // No user server known.
  ASSERT_TRUE(pf_.parent->SendLeave(kUserServerID, 3));
  // The login must not start until the leave notice has been handled, or it could still find the
  // user server.
  Barrier();
  before = users_->Count();
  EXPECT_EQ(Post("/loginbyusername", Login("alice", "secret1")).body, kUsernameFailure);
  EXPECT_EQ(users_->Count(), before);
  ASSERT_TRUE(pf_.parent->SendNotice(0x7009, {kUserServerID, 3, 0x7F000001, 0}));
  Barrier();
}

TEST_F(Http, LimiterFullAnswersElevenAtOnce) {
  SetAccount("held", "secret1", 555);
  users_->SetMode(Mode::Silent);
  rate::ResetForTest(300);
  const std::size_t before = users_->Count();
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 300; ++i) {
    // Half of the requests go to each port, which shows that both share one limiter of 300 places.
    clients.push_back(std::make_unique<HttpClient>(loop_, HttpPorts()[i % 2]));
    // Sends without reading the answer, so that all 300 requests are open at the same time. The
    // answers are read after ReleaseHeld.
    clients.back()->Send("POST", "/loginbyusername", Login("held", "secret1"));
  }
  ASSERT_TRUE(users_->WaitRequests(before + 300));
  EXPECT_EQ(Post("/loginbyusername", Login("held", "secret1")).body,
            Failure(11, "concurrent limited"));
  EXPECT_EQ(users_->Count(), before + 300);
  EXPECT_EQ(users_->ReleaseHeld(), 300u);
  for (auto& c : clients) EXPECT_EQ(nlohmann::json::parse(c->Read().body)["userid"], 555);
  EXPECT_TRUE(Eventually([] { return rate::Default().InUse() == 0; }));
}

// The id is read as pairs of hex digits and written in upper case. "abcde" loses its unpaired last
// digit and becomes "ABCD"; "g0123" fails at its first character and becomes empty.
TEST_F(Http, GuestLoginNormalisesTheIdAndTheClientType) {
  users_->SetGuest("", platformsim::GuestAccount{0, 92001, 0, Fixed(0x60)});
  const struct {
    std::string name, sent;
  } names[] = {
      {"000102030405060708090a0b0c0d0e0f", "000102030405060708090A0B0C0D0E0F"},
      {"abcde", "ABCD"},
      {"g0123", ""},
  };
  for (const auto& n : names) {
    Reply r = Post("/loginbyguest", R"({"username":")" + n.name + R"(","appid":1001})");
    EXPECT_EQ(r.body, R"({"status":0,"msg":"OK","guid":"606162636465666768696a6b6c6d6e6f",)"
                      R"("userid":92001,"serverip":"10.1.2.3","serverport":9200,)"
                      R"("serveripstr":"10.1.2.3"})");
    auto q = users_->Requests().back();
    EXPECT_EQ(q.msgID, 21773);
    EXPECT_EQ(q.userName, n.sent);
    ExpectReleased(q.route.GUID);
  }
  // Bit 0x4000 decides as it does for socket guests, and the other three top bits don't survive:
  // 0xF005 becomes 0x4005, while 0x0005 gains 0x8000 and the flag.
  const struct {
    std::uint16_t in, type;
    std::uint8_t lusma;
  } types[] = {{0x0005, 0x8005, 1}, {0x4005, 0x4005, 0}, {0xF005, 0x4005, 0}};
  for (const auto& t : types) {
    Post("/loginbyguest", R"({"username":"0a","clienttype":)" + std::to_string(t.in) + "}");
    auto q = users_->Requests().back();
    EXPECT_EQ(q.clientType, t.type) << t.in;
    EXPECT_EQ(q.isLusmaPlatform, t.lusma) << t.in;
  }
  // The Host header, port and all, is the context's host: it chooses the mini-game domain.
  Reply r = Post("/loginbyguest", R"({"username":"0a","apptype":"minigame"})",
                 {{"Host", "l-xyz7.example.com:8443"}});
  EXPECT_NE(r.body.find(R"("serveripstr":"c1-xyz.example.com/)"), std::string::npos) << r.body;

  users_->SetGuest("", platformsim::GuestAccount{5, 0});
  EXPECT_EQ(Post("/loginbyguest", R"({"username":"0a"})").body,
            R"({"status":5,"msg":"locked","guid":"","userid":0,"serverip":"","serverport":0,)"
            R"("serveripstr":""})");
}

TEST_F(Http, AllocRole) {
  platformsim::RoleAnswer a;
  // Larger than a byte on purpose. The JSON status keeps the low byte, so 0x0102 comes out as 2
  // and gets the text that belongs to code 2.
  a.result = 0x0102;
  a.userName = "G1";
  a.userID = 10;
  db_->SetAnswer(a);
  const std::size_t before = db_->Count();
  const std::string device(50, 'd');
  Reply r = Post("/allocrole", R"({"devicecode":")" + device +
                                   R"(","nickname":"Nick","sex":2,"channelid":31,"appid":1001,)"
                                   R"("avatar":3,"brand":4,"recommend":99,"clienttype":61444})");
  EXPECT_EQ(r.body, R"({"status":2,"msg":"password error","username":"G1"})");
  ASSERT_EQ(db_->Count(), before + 1);
  const auto q = db_->Requests().back();
  const auto body = q.GetBody();
  ASSERT_EQ(body.size(), 187u);
  // The device code of 50 characters is cut to 41 so that the 42-byte field still ends in a zero.
  EXPECT_EQ(std::string(body.begin(), body.begin() + 41), std::string(41, 'd'));
  EXPECT_EQ(body[41], 0);
  // The request said 2, yet the record holds 1. The client type next to it is passed on whole as
  // 0xF004, where the login routes clear some of its top bits.
  EXPECT_EQ(body[134], 1);  // Sex
  EXPECT_EQ(gprotocol::GetU16(&body[135]), 0xF004);
  EXPECT_EQ(gprotocol::GetU32(&body[130]), 31u);
  EXPECT_EQ(gprotocol::GetU32(&body[183]), 99u);
  ExpectReleased(q.GetRoute()->GUID);

  a.result = 0;
  db_->SetAnswer(a);
  EXPECT_EQ(Post("/allocrole", R"({"nickname":"N","appid":1001})").body,
            R"({"status":0,"msg":"OK","username":"G1"})");

  // With no reply the route gives its plain failure answer, and the check after it makes sure that
  // the timeout also freed the slot and the reply channel.
  db_->SetMode(platformsim::DatabaseServer::Mode::Silent);
  api::username::SetReplyWait(std::chrono::milliseconds(50));
  EXPECT_EQ(Post("/allocrole", R"({"nickname":"N","appid":1001})").body, kRoleFailure);
  ExpectReleased(db_->Requests().back().GetRoute()->GUID);
}

// An exception inside a route must not reach the client as a broken connection. The route answers
// its own failure record, logs one panic line, and still gives back its channel, its place in the
// limiter and its context.
TEST_F(Http, FaultInARouteAnswersItsFailure) {
  SetAccount("fault", "secret1", 31337);
  users_->SetGuest("", platformsim::GuestAccount{0, 31338});
  api::http::SetFaultHookForTest([](std::string_view) { throw std::runtime_error("injected"); });
  // Taken before the first fault, so that a context lost on the exception path shows up as a
  // smaller pool at the end.
  const std::size_t pool = server::NodeContextPoolSize();
  const struct {
    const char* path;
    std::string body;
    std::string_view want;
  } cases[] = {
      {"/loginbyusername", Login("fault", "secret1"), kUsernameFailure},
      {"/loginbyguest", R"({"username":"0a"})", kGuestFailure},
      {"/allocrole", R"({"nickname":"N","appid":1001})", kRoleFailure},
  };
  for (const auto& c : cases) {
    // A new capture for each route, so the count of one belongs to that request alone.
    logging::Capture cap;
    EXPECT_EQ(Post(c.path, c.body).body, c.want) << c.path;
    EXPECT_EQ(CountOf(cap, "panic", "injected"), 1u) << cap.Text();
  }
  ExpectReleased(users_->Requests().back().route.GUID);
  ExpectReleased(db_->Requests().back().GetRoute()->GUID);
  ExpectPoolWhole(pool);
}

}  // namespace
}  // namespace logintest
