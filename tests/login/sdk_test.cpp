// The SDK-envelope logins end to end on both HTTP ports: the envelope's opening steps with
// the application key from the application Redis, the sealed OpenID data, and the user-name
// login through the simulated user server.
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <set>
#include <span>

#include "api/http/envelope.h"
#include "api/http/frame.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "dizazovi/openid.h"
#include "gprotocol/bytes.h"
#include "internal/app/adapter_stores.h"
#include "internal/env/appinfo.h"
#include "internal/env/env.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/server/node_context.h"
#include "internal/server/reply_channel.h"
#include "tests/login/fixture.h"
#include "tests/support/lua_form.h"

namespace logintest {
namespace {

using Reply = HttpClient::Reply;

// 16 characters, which is a valid AES key length. Application 1003 gets ten characters instead and
// fails with "invalid key size".
constexpr char kAppKey[] = "0123456789abcdef";  // application 1001, channel 31
// {"appid":"1001","channelid":"31","method":"login","openid":"tp-user-1","ts":1767225600000}
// sealed under kAppKey outside the server's code.
constexpr char kVector[] =
    "FIDKtAHzd+nYKz2KXeNySUzrCq6NsY3/KegyOa723Xw79EnU71DsJ9xe/cBgB3bl5Vcwb5+RgInURYwIQjYRqNa2oLc"
    "++ovU1e3LsDGw2GE5GGhlvjjrGHBd09AQTT/b";
// An unusual text on purpose of the log tests, which search the captured lines for it: a match can
// only come from the password.
constexpr char kPassword[] = "Sentinel-Pw-77";
constexpr std::string_view kFailure =
    R"({"status":255,"msg":"unknown","guid":"","userid":0,"serverip":"","serverport":0,)"
    R"("serveripstr":"","serveriparr":null,"logindata":""})";

// The same field order as kFailure, since replies are compared as text and not as parsed JSON.
// `msg` goes in unescaped, so it must hold no quote or backslash. Failure(5, "locked", 6006) gives
// status 5 with that user id.
std::string Failure(int status, std::string_view msg, std::uint32_t userID = 0) {
  return R"({"status":)" + std::to_string(status) + R"(,"msg":")" + std::string(msg) +
         R"(","guid":"","userid":)" + std::to_string(userID) +
         R"(,"serverip":"","serverport":0,"serveripstr":"","serveriparr":null,"logindata":""})";
}

// Two digits per byte, high half first: 0x0A becomes "0a". Records are compared in this form so
// that a mismatch prints readably.
std::string HexOf(std::span<const std::uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) (s += k[x >> 4]) += k[x & 15];
  return s;
}

// Seals under kAppKey whatever application and channel are named inside, so a seal can open
// correctly and still belong to another application. The age test relies on its time stamp being
// the present time.
std::string Seal(std::string_view app, std::string_view channel, std::string_view player) {
  auto aes = dizazovi::NewAESData(kAppKey).value();
  return dizazovi::EncryptOpenIDDataWithKey(*aes, "tr", app, channel, "login", player, "")
      .value();
}

// Sealed under kAppKey with the given time stamp (milliseconds).
std::string SealAt(std::int64_t ts, std::string_view player) {
  // Builds the data field by field, because the call used in Seal takes no time stamp.
  auto aes = dizazovi::NewAESData(kAppKey).value();
  dizazovi::OpenIDData d;
  d.AppID = "1001";
  d.ChannelID = "31";
  d.Method = "login";
  d.OpenID = player;
  d.Timestamp = ts;
  return dizazovi::AesEncryptBase64String(dizazovi::MarshalOpenIDData(d), *aes);
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds an envelope that logs in as it stands; a test changes the one part it is about. `top` and
// `login` are pieces of JSON and go in as written, so a test can add fields to them, while the
// other members are placed between quotes. Nothing is escaped here.
struct Body {
  std::string top = R"("appid":1001,"channelid":31)";
  std::string sealed = kVector;
  std::string login = std::string(R"("username":"sdkuser","password":")") + kPassword + "\"";
  std::string loginOpenID;
  std::string uri = "https://h5.test/a";
  std::string value = "type=abc&code=code-secret-9";

  // The client type 4101 is 0x1005, the number the record checks come back to. "login_openid" is
  // left out altogether when empty, so the default envelope does not have that field.
  std::string Text() const {
    std::string s = R"({"apptype":"app","version":258,)" + top +
                    R"(,"clienttype":4101,"devicecode":"dev-1","uri":")" + uri +
                    R"(","value":")" + value + R"(","openiddata":")" + sealed +
                    R"(","logindata":{)" + login;
    if (!loginOpenID.empty()) s += R"(,"login_openid":")" + loginOpenID + "\"";
    return s + "}}";
  }
};

// Envelopes that fail an opening step, with the text their error line holds; `null` is
// what the literal null body logs on the route.
struct EnvelopeCase {
  std::string body;
  std::string logged;
};
// Except for the first three bodies, each case starts from a valid envelope and changes a single
// part, so the logged text belongs to that part. 1004 has no application record, 1002 has one with
// an empty key and 1003 one with a short key. The last two seals open under the key of 1001 but
// name another application or channel inside.
std::vector<EnvelopeCase> EnvelopeCases(std::string_view null) {
  auto with = [](auto change) {
    Body b;
    change(b);
    return b.Text();
  };
  return {
      {"not json", "json:"},
      {"[]", "json:"},
      {"null", std::string(null)},
      {with([](Body& b) { b.top = R"("appid":-1,"channelid":31)"; }), "appid"},
      {with([](Body& b) { b.top = R"("appid":"1","channelid":31)"; }), "appid"},
      {with([](Body& b) { b.top = R"("appid":1004,"channelid":31)"; }), "appInfo.AppKey111 nil"},
      {with([](Body& b) { b.top = R"("appid":1002,"channelid":31)"; }), "appInfo.AppKey222 nil"},
      {with([](Body& b) { b.top = R"("appid":1003,"channelid":31)"; }), "invalid key size"},
      {with([](Body& b) { b.sealed = "!!!not base64!!!"; }), "invalid openid"},
      {with([](Body& b) { b.sealed = ""; }), "invalid openid"},
      {with([](Body& b) { b.sealed = Seal("1002", "31", "tp-user-1"); }), "openid app mismatch"},
      {with([](Body& b) { b.sealed = Seal("1001", "32", "tp-user-1"); }), "openid app mismatch"},
  };
}

// Holds the one-time setup for both SDK routes; SdkOther builds on it. The age limit, the name
// binding and the fault hook are settings of the whole process, which is why TearDown resets them.
class Sdk : public LoginServer {
 protected:
  static void SetUpTestSuite() {
    LoginServer::SetUpTestSuite();
    // One connection fills both slots, so business data and application records share a Redis. The
    // environment is installed before StartAppInfo and InstallAdapterStores run.
    env::Env e;
    e.businessRedisConn = env::GetBusinessRedisConn();
    e.wechatAppInfoRedisConn = e.businessRedisConn;
    env::SetForTest(std::move(e));
    env::StartAppInfo();
    ASSERT_TRUE(app::InstallAdapterStores());
    // Writes the application record under "app.<id>_31", for instance "app.1001_31". No record is
    // written for 1004; the envelope cases need it to be unknown.
    auto record = [](int app, std::string_view key) {
      RedisCmd({"SET", "app." + std::to_string(app) + "_31",
                "{\"app_id\":\"" + std::to_string(app) + "\",\"channel_id\":\"31\",\"app_key\":\"" +
                    std::string(key) + "\"}"});
    };
    record(1001, kAppKey);
    record(1002, "");
    record(1003, "0123456789");
    // The channel keys of "/tessim/loginbyother": by host, and their channel ids.
    auto o = configs::Get();
    o.UrlHosts.ThirdLogin = {"login.test"};
    o.UrlHosts.WechatLogin = {"wx.test"};
    o.UrlHosts.WechatReviewLogin = {"review.test"};
    ASSERT_TRUE(configs::Install(o));
    // "testkey" allows the listed ids 7 and 12, "wechat" allows 7, and "vodidavi" shows the form
    // for a range. When a request names no id, the number under "userfrom" is used, such as 5 for
    // "testkey".
    ASSERT_TRUE(configs::InitThirdPartyText(
        "userfrom:\n  testkey: 5\n  wechat: 35\n  wechath5: 36\n"
        "userfromid:\n  testkey: \"7,12\"\n  wechat: \"7\"\n  vodidavi: \"900-910\"\n",
        "test.yaml"));
  }
  void SetUp() override {
    LoginServer::SetUp();
    platformsim::Account a;
    // The account stores the digest, not the password, because the digest is what the login record
    // carries.
    a.password = platformsim::JSONPasswordDigest(kPassword);
    a.userID = 81001;
    users_->SetAccount("sdkuser", a);
  }
  // With the age limit back at 0 the fixed time stamp in kVector is accepted again; a limit left
  // behind would make later tests fail that post the vector.
  void TearDown() override {
    SetMaxAge(0);
    SetBinding("openid");
    api::http::SetFaultHookForTest(nullptr);
    LoginServer::TearDown();
  }
  // Reads the current configuration, changes one value and installs the result, so the hosts and
  // other settings from SetUpTestSuite stay as they are. SetMaxAge works the same way.
  static void SetBinding(std::string binding) {
    auto o = configs::Get();
    o.TessimUsernameBinding = std::move(binding);
    ASSERT_TRUE(configs::Install(o));
  }
  static void SetMaxAge(std::uint64_t seconds) {
    auto o = configs::Get();
    o.TessimOpenIDMaxAge = seconds;
    ASSERT_TRUE(configs::Install(o));
  }
  // Port 0 means the WebSocket port, which answers HTTP as well. Each call uses a client of its
  // own.
  Reply Post(const std::string& body, std::uint16_t port = 0) {
    HttpClient c(loop_, port ? port : listeners_->WSPort());
    return c.Post("/tessim/loginbyusername", body);
  }
  // Every failing envelope on both ports: `want`, one error line, nothing upstream, the
  // contexts back in the pool. `null`: what the literal null body logs on the route.
  void ExpectEnvelopeFailures(std::string_view path, std::string_view want,
                              std::string_view null) {
    const auto cases = EnvelopeCases(null);
    const std::size_t before = users_->Count();
    const std::size_t pool = server::NodeContextPoolSize();
    for (std::uint16_t port : HttpPorts()) {
      HttpClient c(loop_, port);
      for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body + " on " + std::to_string(port));
        // A fresh capture for each case, so the count of one error line cannot include lines of
        // the case before. Sync runs before the lines are counted, so that pending ones are in.
        logging::Capture cap;
        Reply r = c.Post(path, tc.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, want);
        logging::Sync();
        EXPECT_EQ(CountOf(cap, "\tERROR\t", tc.logged), 1u) << cap.Text();
      }
    }
    EXPECT_EQ(users_->Count(), before);
    // A context may go back to the pool a little after the reply, hence the wait. The comparison
    // is "at least", since contexts of earlier requests may return in the meantime too.
    EXPECT_TRUE(Eventually([&] { return server::NodeContextPoolSize() >= pool; }));
  }
};

TEST_F(Sdk, EnvelopeFailuresAnswerTheFailureJsonWithNothingUpstream) {
  ExpectEnvelopeFailures("/tessim/loginbyusername", kFailure, "null body");
}

TEST_F(Sdk, VectorLogsInWithTheEnvelopesClientAndAnswersTheHall) {
  for (std::uint16_t port : HttpPorts()) {
    SCOPED_TRACE(port);
    const std::size_t before = users_->Count();
    const std::size_t dbBefore = db_->Count();
    Body b;
    // The login data contradicts the envelope on purpose: version 999 and client type 7 must lose
    // against the envelope's 258 and 0x1005, while the user id 4242 and the game number are taken
    // from here.
    b.login += R"(,"userid":4242,"version":999,"clienttype":7,"gameshortname":287454020,)"
               R"("islusmaplatform":true)";
    Reply r = Post(b.Text(), port);
    ASSERT_EQ(r.status, 200);
    auto reqs = users_->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& q = reqs.back();
    EXPECT_EQ(q.msgID, 21771);
    EXPECT_EQ(q.route.ToServer, kUserServerID);
    // The expected record is 147 bytes: user id and four zero bytes, digest at 8, name at 24,
    // address at 120, game at 124, application and channel at 128 and 132, version at 136, client
    // type at 144 and one last byte. Other tests read the digest and the client type by these
    // offsets.
    gprotocol::ByteWriter want;
    want.Put(std::uint32_t{4242}).Put(std::uint8_t{0}).PutBytes(std::array<std::uint8_t, 3>{});
    want.PutBytes(platformsim::JSONPasswordDigest(kPassword));
    for (char ch : std::string_view("sdkuser")) want.Put(static_cast<std::uint16_t>(ch));
    // The name field has 36 characters of two bytes. "sdkuser" fills 7 of them, so 2 * 29 = 58
    // zero bytes complete it, and 24 more belong to the next field.
    want.PutBytes(std::array<std::uint8_t, 2 * (36 - 7) + 24>{});
    want.Put(std::uint32_t{0x7F000001}).Put(std::uint32_t{287454020});
    want.Put(std::uint32_t{1001}).Put(std::uint32_t{31}).Put(std::uint64_t{258});
    // 0x1005 without its top bits.
    want.Put(std::uint16_t{0x0005}).Put(std::uint8_t{1});
    EXPECT_EQ(HexOf(q.body), HexOf(want.Take()));

    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["msg"], "OK");
    EXPECT_EQ(j["userid"], 81001);
    EXPECT_EQ(j["serverip"], "10.1.2.3");
    EXPECT_EQ(j["guid"].get<std::string>().size(), 32u);
    // The answer's login data is itself sealed for the application, and its Ext carries the user
    // id as text. LoginDataMustBeThePlayerSealed later sends such data back as a seal.
    auto data = dizazovi::DecryptOpenIDData("1001", "31", j["logindata"].get<std::string>());
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(data->Ext, "81001");
    EXPECT_EQ(db_->Count(), dbBefore);  // no registration
    EXPECT_TRUE(Eventually([&] { return server::ReplyChannelCount(q.route.GUID) == 0; }));
  }
}

TEST_F(Sdk, RegistrationDigestOfSecret12) {
  platformsim::Account a;
  a.password = platformsim::JSONPasswordDigest("Secret12");
  a.userID = 5;
  users_->SetAccount("caseuser", a);
  // Three spellings give one digest, so letter case in the password makes no difference. The hex
  // text is the same 16 bytes that a registration with "Secret12" puts into its record, so an
  // account made there can log in here.
  for (const char* pw : {"Secret12", "SECRET12", "secret12"}) {
    Body b;
    b.login = std::string(R"("username":"caseuser","password":")") + pw + "\"";
    EXPECT_EQ(nlohmann::json::parse(Post(b.Text()).body)["status"], 0) << pw;
    EXPECT_EQ(HexOf(std::span(users_->Requests().back().body).subspan(8, 16)),
              "f0ebde3a2e251c5e749f1f00865aca7e");
  }
}

TEST_F(Sdk, LoginOpenIDStandsInForAnEmptyEnvelopeSeal) {
  Body b;
  // An empty seal alone is one of the failing envelopes above ("invalid openid"); here the same
  // envelope passes because the login data brings the sealed text in "login_openid".
  b.sealed = "";
  b.loginOpenID = kVector;
  EXPECT_EQ(nlohmann::json::parse(Post(b.Text()).body)["status"], 0);
}

TEST_F(Sdk, UserServerRefusalsAnswerTheirResult) {
  // Clears the count of wrong passwords, so that the one refusal below must bring it to exactly 1.
  RedisCmd({"DEL", "u:sdkuser:pwderr"});
  Body wrong;
  wrong.login = R"("username":"sdkuser","password":"not-it")";
  EXPECT_EQ(Post(wrong.Text()).body, Failure(2, "password error"));
  EXPECT_EQ(RedisCmd({"GET", "u:sdkuser:pwderr"}), "$1\r\n1\r\n");

  platformsim::Account locked;
  locked.password = platformsim::JSONPasswordDigest(kPassword);
  locked.userID = 6006;
  // Here the password is right and the account itself is refused. The failure JSON then carries
  // the user id 6006, whereas the wrong password above leaves it at 0.
  locked.result = 5;
  users_->SetAccount("lockeduser", locked);
  Body b;
  b.login = std::string(R"("username":"lockeduser","password":")") + kPassword + "\"";
  EXPECT_EQ(Post(b.Text()).body, Failure(5, "locked", 6006));
}

TEST_F(Sdk, RequestLogShowsADecodedEnvelopeAlsoWhenALaterStepFails) {
  // A query whose key does not unescape fails after the envelope was read: the request
  // log still shows what came (redacted), nothing goes upstream.
  const std::size_t before = users_->Count();
  Body b;
  // "%zz" is not a valid escape, so the query cannot be decoded although the envelope around it is
  // sound.
  b.value = "%zz=1&type=abc";
  logging::Capture cap;
  EXPECT_EQ(Post(b.Text()).body, kFailure);
  logging::Sync();
  // Three of this route's lines name the user for this one request; the password must be in none
  // of the captured text.
  EXPECT_EQ(CountOf(cap, "v2 http username login request", "sdkuser"), 3u) << cap.Text();
  EXPECT_EQ(cap.Text().find(kPassword), std::string::npos);
  EXPECT_EQ(users_->Count(), before);
}

TEST_F(Sdk, MaxAgeRefusesOldSeals) {
  SetMaxAge(3600);
  logging::Capture cap;
  EXPECT_EQ(Post(Body{}.Text()).body, kFailure);  // the vector is from 2026-01-01
  logging::Sync();
  EXPECT_EQ(CountOf(cap, "openid expired"), 1u);
  Body fresh;
  // Seal stamps the present time, so it passes the limit of an hour that the fixed vector fails.
  fresh.sealed = Seal("1001", "31", "tp-user-1");
  EXPECT_EQ(nlohmann::json::parse(Post(fresh.Text()).body)["status"], 0);
}

TEST_F(Sdk, LogsCarryNoSecretAndRequestsGetTheirOwnIds) {
  logging::Capture cap;
  Body ok;
  Body bad;
  bad.top = R"("appid":1002,"channelid":31)";
  Body wrong;
  // 64 characters are whole base64 groups, 48 bytes. The cut text still starts with "FIDK" and
  // still contains characters 8 to 47, which the search below looks for.
  wrong.sealed = std::string(kVector).substr(0, 64);
  for (const Body* b : {&ok, &bad, &wrong}) Post(b->Text());
  Post("{\"password\":\"" + std::string(kPassword) + "\",\"appid\":\"x\"}");
  Post(std::string("{not json ") + kPassword);
  logging::Sync();
  const std::string text = cap.Text();
  // The vector is searched from its ninth character on, because its first four may be logged, as
  // "FIDK***" shows.
  for (std::string_view secret :
       {std::string_view(kPassword), std::string_view(kAppKey), std::string_view(kVector).substr(8, 40),
        std::string_view("code-secret-9")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  EXPECT_NE(text.find("FIDK***"), std::string::npos);

  // One request writes its id in several lines, so the set reduces them to one entry per request.
  // The two bodies that did not decode add none, which leaves three of the five.
  std::set<std::string> ids;
  for (const auto& l : cap.Lines()) {
    auto at = l.find("{SessionId:");
    if (at != std::string::npos) ids.insert(l.substr(at, l.find('}', at) - at));
  }
  EXPECT_EQ(ids.size(), 3u);  // the three envelopes that decoded
}

// ---- "/tessim/loginbyother".

const std::string kLuaFailed = "return {status=7,msg=\"系统错误，请稍后重试7\"}";
// Status 120 answers a login whose channel was found but whose check failed, for instance an
// openid that does not match. Envelope failures and an unknown host get kLuaFailed with 7 instead.
const std::string kLuaSystem = "return {status=120,msg=\"系统错误，请稍后重试120\"}";
const std::string kLuaBusy = "return {status=11,msg=\"当前服务器繁忙，请稍后再试\"}";

// The vector's player logging in through the channel named by `uri` and `value`.
Body Other(std::string uri = "https://login.test/x", std::string value = "type=testkey") {
  Body b;
  b.uri = std::move(uri);
  b.value = std::move(value);
  b.login = std::string(R"("username":"tp-user-1","openid":"tp-user-1","password":")") +
            kPassword + R"(","userid":4242,"unionid":"union-1","nickname":"Nick","sex":1)";
  return b;
}

// Adds the player "tp-user-1" for the second SDK route. The other accounts are cleared first,
// since tests here add players or remove this one.
class SdkOther : public Sdk {
 protected:
  void SetUp() override {
    Sdk::SetUp();
    users_->ClearOtherAccounts();
    platformsim::OtherAccount a;
    a.userID = 81001;
    a.hallID = kHall;
    users_->SetOtherAccount("tp-user-1", a);
  }
  Reply PostOther(const std::string& body, std::uint16_t port = 0) {
    HttpClient c(loop_, port ? port : listeners_->WSPort());
    return c.Post("/tessim/loginbyother", body);
  }
  // Counts route 21770 alone, so user-name logins made within the same test do not disturb the
  // difference.
  static std::size_t Sent() { return users_->RequestsOf(platformsim::kLoginByOther).size(); }
  // The channel id of the last route 21770.
  static std::uint16_t LastUserFrom() {
    // Needs at least one such request, as back() on an empty list is undefined. The callers ask
    // only after ExpectOther has returned true.
    return users_->RequestsOf(platformsim::kLoginByOther).back().userFrom;
  }
  // Posts one login. With `err` set it must be refused with `text`, the failure `err` logged
  // and nothing sent upstream; else logged in with one route 21770. Whether it was sent.
  bool ExpectOther(const std::string& body, std::string_view text, const std::string& err) {
    logging::Capture cap;
    const std::size_t before = Sent();
    const std::string got = PostOther(body).body;
    logging::Sync();
    if (err.empty()) {
      EXPECT_TRUE(got.starts_with("return {status=0,")) << got << cap.Text();
      EXPECT_EQ(Sent(), before + 1);
      return Sent() == before + 1;
    }
    EXPECT_EQ(got, text);
    EXPECT_EQ(Sent(), before);
    // The quotes around `err` make this an exact comparison with the logged value: a longer
    // message that merely contains the text would not match.
    EXPECT_EQ(CountOf(cap, "v2 http other login failed", "\"" + err + "\""), 1u) << cap.Text();
    return false;
  }
};

TEST_F(SdkOther, EnvelopeFailuresAnswerTheStatus7TextWithNothingUpstream) {
  // null goes on as an empty envelope and fails at the application key of "app.0_0".
  ExpectEnvelopeFailures("/tessim/loginbyother", kLuaFailed, "appInfo.AppKey111 nil");
}

TEST_F(SdkOther, MaxAgeOnBothRoutes) {
  SetMaxAge(3600);
  struct Case {
    std::string name, sealed;
    bool passes;
  };
  // Read once, so all the stamps refer to the same moment. With a limit of 3600 seconds the cases
  // stay well clear of it, 61 and 30 minutes old, so a slow run does not change the outcome. A
  // stamp may lie ahead by half a minute, but not by two.
  const std::int64_t now = NowMillis();
  const Case cases[] = {
      {"the vector, from 2026-01-01", kVector, false},
      {"two minutes ahead", SealAt(now + 120'000, "tp-user-1"), false},
      {"an hour and a minute old", SealAt(now - 3'660'000, "tp-user-1"), false},
      {"half a minute ahead", SealAt(now + 30'000, "tp-user-1"), true},
      {"half an hour old", SealAt(now - 1'800'000, "tp-user-1"), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    logging::Capture cap;
    Body user;
    user.sealed = k.sealed;
    const std::string u = Post(user.Text()).body;
    Body other = Other();
    other.sealed = k.sealed;
    const std::string o = PostOther(other.Text()).body;
    if (k.passes) {
      EXPECT_EQ(nlohmann::json::parse(u)["status"], 0) << u;
      EXPECT_TRUE(o.starts_with("return {status=0,")) << o;
    } else {
      EXPECT_EQ(u, kFailure);
      EXPECT_EQ(o, kLuaFailed);
      logging::Sync();
      // The same seal went to both routes, and each writes one error line.
      EXPECT_EQ(CountOf(cap, "\tERROR\t", "openid expired"), 2u) << cap.Text();
    }
  }
}

TEST_F(SdkOther, ChannelKeyByHostWithoutSubRoutes) {
  struct Case {
    std::string uri, value;
    std::uint16_t userFrom;  // 0: "unknown uri", nothing upstream
  };
  // The host chooses the channel and, on wx.test, a path ending in "h5login" changes 35 into 36;
  // on review.test it does not. On login.test the type decides after spaces and letter case are
  // evened out, so " TestKey " is found as "testkey". Spaces around the host are dropped too.
  const Case cases[] = {
      {"https://wx.test/a/h5login", "", 36},  // wechath5
      {"https://wx.test/a", "", 35},          // wechat
      {"http://review.test/h5login", "", 35},
      {"https:// login.test /x", "type=%20TestKey%20", 5},
      {"login.test/register", "type=testkey", 5},  // "register" means nothing here
      {"https://login.test/a/captcha", "type=testkey", 5},
      {"https://other.test/register", "type=testkey", 0},
      {"https://other.test/a/captcha", "", 0},
      {"other.test", "", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.uri + " " + k.value);
    if (ExpectOther(Other(k.uri, k.value).Text(), kLuaFailed,
                    k.userFrom == 0 ? "unknown uri" : "")) {
      EXPECT_EQ(LastUserFrom(), k.userFrom);
    }
  }
}

TEST_F(SdkOther, ChannelIdOfTheRequest) {
  struct Case {
    std::string uri, value, text;
    std::string err;  // "" = logged in with `userFrom`
    std::uint16_t userFrom;
  };
  // "testkey" allows 7 and 12. So 12 passes with spaces around it, 8 does not exist, and an empty
  // value falls back to the channel's own 5. The same bad id gives status 120 on login.test and 7
  // on wx.test, while the logged failure is the same.
  const Case cases[] = {
      {"login.test/x", "type=testkey&userfromid=abc", kLuaSystem, "verify: err: userFromId=abc", 0},
      {"wx.test/x", "userfromid=abc", kLuaFailed, "verify: err: userFromId=abc", 0},
      {"login.test/x", "type=testkey&userfromid=8", kLuaSystem,
       "verify: err: userFromId=8 non-existent", 0},
      {"login.test/x", "type=nochan", kLuaSystem, "verify: nochan not configed", 0},
      {"login.test/x", "type=testkey&userfromid=%2012%20", "", "", 12},
      {"login.test/x", "type=testkey&userfromid=", "", "", 5},
      {"wx.test/x", "userfromid=7", "", "", 7},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.uri + " " + k.value);
    if (ExpectOther(Other(k.uri, k.value).Text(), k.text, k.err)) {
      EXPECT_EQ(LastUserFrom(), k.userFrom);
    }
  }
}

TEST_F(SdkOther, LoginDataMustBeThePlayerSealed) {
  // Virtual login data as a login answer carries it: sealed for the application, no openid.
  const std::string virtualData =
      nlohmann::json::parse(Post(Body{}.Text()).body)["logindata"].get<std::string>();
  ASSERT_FALSE(virtualData.empty());
  platformsim::OtherAccount other;
  other.userID = 81002;
  // This account has to exist, or the case that logs in under a name different from the openid
  // would fail for lack of a player.
  users_->SetOtherAccount("someone-else", other);
  struct Case {
    std::string name, sealed, username, openid, binding, err;  // err: "" = logged in
  };
  // Two separate checks. The login data's openid must equal the sealed one whatever the binding,
  // and two empty values do not count as equal. The user name is compared with the openid only
  // under the binding "openid"; with "none", "someone-else" logs in on the seal of tp-user-1.
  const Case cases[] = {
      {"openid differs", kVector, "tp-user-1", "tp-user-2", "openid",
       "verify: openid mismatch: sealed openid is not the login data's"},
      {"openid differs, no binding", kVector, "tp-user-2", "tp-user-2", "none",
       "verify: openid mismatch: sealed openid is not the login data's"},
      {"both empty", Seal("1001", "31", ""), "tp-user-1", "", "openid",
       "verify: openid mismatch: no sealed openid"},
      {"virtual login data", virtualData, "", "", "none",
       "verify: openid mismatch: no sealed openid"},
      {"username differs", kVector, "someone-else", "tp-user-1", "openid",
       "verify: username does not match openid"},
      {"username differs, no binding", kVector, "someone-else", "tp-user-1", "none", ""},
      {"username is the openid", kVector, "tp-user-1", "tp-user-1", "openid", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SetBinding(k.binding);
    Body b = Other();
    b.sealed = k.sealed;
    b.login = R"("username":")" + k.username + R"(","openid":")" + k.openid + "\"";
    if (ExpectOther(b.Text(), kLuaSystem, k.err)) {
      // The record carries the user name of the login data, not the openid, which shows in the one
      // case where the two differ.
      EXPECT_EQ(users_->RequestsOf(platformsim::kLoginByOther).back().userName, k.username);
    }
  }
}

TEST_F(SdkOther, RouteRecordAndSuccessText) {
  platformsim::OtherAccount a;
  a.userID = 81001;
  a.hallID = kHall;
  // Bytes a0 to af in order, so the "code" in the answer shows both the byte order and the
  // lower-case hex form.
  for (int i = 0; i < 16; ++i) a.guid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  users_->SetOtherAccount("tp-user-1", a);
  struct Case {
    std::string value;
    std::uint32_t userID;  // in 21770: the parameter's, never the login data's 4242
  };
  // 4294967373 is 2^32 + 77, and the 32-bit field keeps 77. Without the parameter the field is 0,
  // although the login data says 4242.
  const Case cases[] = {{"type=testkey&userid=4294967373", 77}, {"type=testkey", 0}};
  for (std::uint16_t port : HttpPorts()) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.value + " on " + std::to_string(port));
      const std::size_t before = Sent();
      const std::string text = PostOther(Other("https://login.test/x", k.value).Text(), port).body;
      auto reqs = users_->RequestsOf(platformsim::kLoginByOther);
      ASSERT_EQ(reqs.size(), before + 1);
      const auto& q = reqs.back();
      EXPECT_EQ(q.route.FromServer, kServerID & 0xFFFF);
      EXPECT_EQ(q.route.ToServer, kUserServerID);
      EXPECT_EQ(q.route.ServerType, 3);
      // The expected record is 328 bytes. User id and four zero bytes come first, then 128 name
      // characters of two bytes: 9 for "tp-user-1" and 119 empty, followed by 24 bytes. The
      // version starts at 288, the channel id at 304, the client type at 306 and the address at
      // 312.
      gprotocol::ByteWriter want;
      want.Put(k.userID).PutBytes(std::array<std::uint8_t, 4>{});
      for (char ch : std::string_view("tp-user-1")) want.Put(static_cast<std::uint16_t>(ch));
      want.PutBytes(std::array<std::uint8_t, 2 * (128 - 9) + 24>{});
      want.Put(std::uint64_t{258}).Put(std::uint32_t{1001}).Put(std::uint32_t{31});
      want.Put(std::uint16_t{5});       // testkey's channel id
      want.Put(std::uint16_t{0x1005});  // the envelope's 0x1005 OR the brand's 5, uncut
      want.Put(std::uint8_t{1}).PutBytes(std::array<std::uint8_t, 3>{});  // brand 2
      want.Put(std::uint32_t{0x7F000001}).PutBytes(std::array<std::uint8_t, 12>{});
      EXPECT_EQ(HexOf(q.body), HexOf(want.Take()));

      // The number in "ip" is the same address as in "url": 10 * 2^24 + 1 * 2^16 + 2 * 2^8 + 3 =
      // 167838211.
      EXPECT_TRUE(text.starts_with(
          "return {status=0,code=\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\",id=81001,msg=\"ok\","
          "hallid=64001,port=9200,weight=0,url=\"10.1.2.3\",serveriparr=\"\",ip=167838211,"
          "ttt=\"abc\",openid=\"tp-user-1\",username=\"tp-user-1\",haspwd=false,tpcustom=\"\","
          "un=\"union-1\",logindata=\""))
          << text;
      // A prefix comparison cannot tell whether the rest is well formed, so the whole text is also
      // read as a Lua form.
      EXPECT_TRUE(testsupport::FormReader(text).Reply()) << text;
      EXPECT_TRUE(Eventually([&] { return server::ReplyChannelCount(q.route.GUID) == 0; }));
    }
  }
}

TEST_F(SdkOther, UpgradeAndRegistrationRunThroughTheEnvelope) {
  // The account upgrade, with a former account the query tries to name: the server-only keys
  // never come from `value`.
  db_->SetChangeAnswer({});
  const std::size_t changes = db_->ChangeRequests().size();
  std::string text =
      PostOther(Other("https://wx.test/a", "accountUpgrade=1&original_username=forged&"
                                           "original_userfrom=wechat&udid=dev-9")
                    .Text())
          .body;
  EXPECT_TRUE(text.starts_with("return {status=0,")) << text;
  auto reqs = db_->ChangeRequests();
  ASSERT_EQ(reqs.size(), changes + 1);
  EXPECT_EQ(reqs.back().userName, "tp-user-1");
  EXPECT_EQ(reqs.back().userFrom, 35);
  EXPECT_EQ(reqs.back().oldUserName, "");
  EXPECT_EQ(reqs.back().oldUserFrom, 0);
  EXPECT_EQ(reqs.back().deviceCode, "dev-9");

  // A player the user server does not know yet: registered, then logged in again.
  users_->ClearOtherAccounts();
  db_->SetRegisterAnswer({.result = 0, .userID = 91001, .userFrom = 5});
  // Makes the new player known to the simulated user server as soon as the database server has
  // registered it. Without this the second login would find no player again.
  db_->OnRegistered([](const std::string& name, std::uint32_t userID) {
    platformsim::OtherAccount a;
    a.userID = userID;
    users_->SetOtherAccount(name, a);
  });
  // Removes the hook on leaving the test, whichever way it ends, so that registrations in later
  // tests do not add accounts.
  struct Unhook {
    ~Unhook() { db_->OnRegistered(nullptr); }
  } unhook;
  const std::size_t registrations = db_->RegisterRequests().size();
  const std::size_t before = Sent();
  text = PostOther(Other().Text()).body;
  EXPECT_TRUE(text.starts_with("return {status=0,")) << text;
  EXPECT_NE(text.find(",id=91001,"), std::string::npos) << text;
  EXPECT_EQ(db_->RegisterRequests().size(), registrations + 1);
  // Two logins for one request: the first finds no player, the second follows the registration.
  EXPECT_EQ(Sent(), before + 2);
}

TEST_F(SdkOther, ClientTypeIsCutOnlyInTheUserNameRecord) {
  // One envelope with "clienttype" 0x1005 on both routes: 21771 carries 0x005, while the
  // request's context keeps 0x1005, as 21770 (which adds the brand's bits to it) shows.
  Body user;
  ASSERT_EQ(nlohmann::json::parse(Post(user.Text()).body)["status"], 0);
  // Bytes are low first, so 0x0005 reads "0500" here and 0x1005 reads "0510" below. The offsets
  // 144 and 306 are those of the client type in the two records.
  EXPECT_EQ(HexOf(std::span(users_->Requests().back().body).subspan(144, 2)), "0500");
  Body other = Other();
  EXPECT_TRUE(PostOther(other.Text()).body.starts_with("return {status=0,"));
  EXPECT_EQ(HexOf(std::span(users_->RequestsOf(platformsim::kLoginByOther).back().body)
                      .subspan(306, 2)),
            "0510");
}

TEST_F(SdkOther, FullCoreLimiterAnswersBusy) {
  FilledLimiter core(rate::Limit("core"));
  // Confirms that the limiter is really full; with a free place the request would be admitted and
  // the test would prove nothing.
  EXPECT_EQ(core.held(), 1200);
  logging::Capture cap;
  const std::size_t before = Sent();
  EXPECT_EQ(PostOther(Other().Text()).body, kLuaBusy);
  EXPECT_EQ(Sent(), before);
  logging::Sync();
  EXPECT_EQ(CountOf(cap, "v2 http other login failed", "concurrent limited core"), 1u);
}

TEST_F(SdkOther, FaultAnswersTheRoutesFailure) {
  // The hook stays set for both cases and is taken out in TearDown.
  api::http::SetFaultHookForTest([](std::string_view) { throw std::runtime_error("injected"); });
  const std::size_t pool = server::NodeContextPoolSize();
  const struct {
    const char* path;
    std::string body;
    std::string_view want;
  } cases[] = {
      {"/tessim/loginbyother", Other().Text(), kLuaFailed},
      {"/tessim/loginbyusername", Body{}.Text(), kFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    logging::Capture cap;
    HttpClient client(loop_, listeners_->WSPort());
    const std::size_t before = users_->Count();
    EXPECT_EQ(client.Post(c.path, c.body).body, c.want);
    // The answer is a failure although the user server has already accepted the login, so this
    // count shows where in the request the fault struck.
    ASSERT_EQ(users_->Count(), before + 1);  // the login went through; the fault came after
    logging::Sync();
    EXPECT_EQ(CountOf(cap, "panic", "injected"), 1u) << cap.Text();
    EXPECT_EQ(CountOf(cap, "\"tpParams\""), 1u);  // the request log still runs
    // The GUID of the request just made, used to see that the fault did not leave its reply
    // channel behind.
    const auto guid = users_->Requests().back().route.GUID;
    EXPECT_TRUE(Eventually([&] { return server::ReplyChannelCount(guid) == 0; }));
  }
  // An exception must also give back the limiter's place and the request's context; both are
  // awaited because they can follow the reply.
  EXPECT_TRUE(Eventually([] { return rate::Limit("core").InUse() == 0; }));
  EXPECT_TRUE(Eventually([&] { return server::NodeContextPoolSize() >= pool; }));
}

TEST_F(SdkOther, LogsCarryNoSecret) {
  logging::Capture cap;
  // The password also stands in the query this time, so it has to be masked in `value` as well as
  // in the login data.
  Body ok = Other("https://login.test/x", "type=testkey&code=code-secret-9&password=" +
                                              std::string(kPassword));
  Body refused = ok;
  refused.login = R"("username":"tp-user-1","openid":"tp-user-2","password":")" +
                  std::string(kPassword) + "\"";
  Body noKey = ok;
  noKey.top = R"("appid":1002,"channelid":31)";
  Body unopened = ok;
  unopened.sealed = std::string(kVector).substr(0, 64);
  EXPECT_TRUE(PostOther(ok.Text()).body.starts_with("return {status=0,"));
  EXPECT_EQ(PostOther(refused.Text()).body, kLuaSystem);
  EXPECT_EQ(PostOther(noKey.Text()).body, kLuaFailed);
  EXPECT_EQ(PostOther(unopened.Text()).body, kLuaFailed);
  PostOther("{\"logindata\":{\"password\":\"" + std::string(kPassword) + "\"},\"appid\":\"x\"}");
  PostOther(std::string("{not json ") + kPassword);
  logging::Sync();
  const std::string text = cap.Text();
  for (std::string_view secret :
       {std::string_view(kPassword), std::string_view(kAppKey),
        std::string_view(kVector).substr(8, 40), std::string_view("code-secret-9")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  EXPECT_NE(text.find("FIDK***"), std::string::npos);
  // The envelope that was accepted, the refused one and the cut one reach this line. The
  // application without a key does not, so three of the four decoded envelopes have it, while the
  // next line counts all four.
  EXPECT_EQ(CountOf(cap, "v2 http http login request", "\"OpenId\""), 3u);  // a key was fetched
  EXPECT_EQ(CountOf(cap, "v2 http other login request222", "tpParams"), 4u);
}

TEST_F(SdkOther, RoutesCountApart) {
  // The per-request ids of one route's lines: the counter, then the Unix seconds (10 digits).
  auto counters = [](const logging::Capture& cap, std::string_view route) {
    std::vector<std::uint64_t> out;
    for (const auto& l : cap.Lines()) {
      if (l.find(route) == std::string::npos) continue;
      auto at = l.find("{SessionId:");
      if (at == std::string::npos) continue;
      // 11 is the length of "{SessionId:". Cutting the last 10 digits leaves the counter:
      // "71700000000" gives 7.
      const std::string id = l.substr(at + 11, l.find('}', at) - at - 11);
      out.push_back(std::stoull(id.substr(0, id.size() - 10)));
    }
    return out;
  };
  logging::Capture cap;
  // The two user-name requests stand between the two others, so a shared counter would show a step
  // of 3 for this route instead of 1.
  PostOther(Other().Text());
  Post(Body{}.Text());
  Post(Body{}.Text());
  PostOther(Other().Text());
  logging::Sync();
  const auto other = counters(cap, "v2 http other login request");
  const auto user = counters(cap, "v2 http username login request");
  ASSERT_EQ(other.size(), 2u);
  ASSERT_EQ(user.size(), 2u);
  // Only differences are compared, since earlier tests have already moved both counters.
  EXPECT_EQ(other[1], other[0] + 1);  // the user-name requests between took nothing from it
  EXPECT_EQ(user[1], user[0] + 1);
}

}  // namespace
}  // namespace logintest
