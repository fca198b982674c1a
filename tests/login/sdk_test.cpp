// The SDK-envelope logins end to end on both HTTP ports: the envelope's opening steps with
// the application key from the application Redis, the sealed OpenID data, and the user-name
// login through the simulated user server.
#include <nlohmann/json.hpp>

#include <set>

#include "api/http/envelope.h"
#include "configs/configs.h"
#include "dizazovi/openid.h"
#include "gprotocol/bytes.h"
#include "internal/app/adapter_stores.h"
#include "internal/env/appinfo.h"
#include "internal/env/env.h"
#include "internal/pkg/log/log.h"
#include "internal/server/node_context.h"
#include "internal/server/reply_channel.h"
#include "tests/login/fixture.h"

namespace logintest {
namespace {

using Reply = HttpClient::Reply;

constexpr char kAppKey[] = "0123456789abcdef";  // application 1001, channel 31
// {"appid":"1001","channelid":"31","method":"login","openid":"tp-user-1","ts":1767225600000}
// sealed under kAppKey outside the server's code.
constexpr char kVector[] =
    "FIDKtAHzd+nYKz2KXeNySUzrCq6NsY3/KegyOa723Xw79EnU71DsJ9xe/cBgB3bl5Vcwb5+RgInURYwIQjYRqNa2oLc"
    "++ovU1e3LsDGw2GE5GGhlvjjrGHBd09AQTT/b";
constexpr char kPassword[] = "Sentinel-Pw-77";
constexpr std::string_view kFailure =
    R"({"status":255,"msg":"unknown","guid":"","userid":0,"serverip":"","serverport":0,)"
    R"("serveripstr":"","serveriparr":null,"logindata":""})";

std::string Failure(int status, std::string_view msg, std::uint32_t userID = 0) {
  return R"({"status":)" + std::to_string(status) + R"(,"msg":")" + std::string(msg) +
         R"(","guid":"","userid":)" + std::to_string(userID) +
         R"(,"serverip":"","serverport":0,"serveripstr":"","serveriparr":null,"logindata":""})";
}

std::string HexOf(std::span<const std::uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) (s += k[x >> 4]) += k[x & 15];
  return s;
}

std::string Seal(std::string_view app, std::string_view channel, std::string_view player) {
  auto aes = dizazovi::NewAESData(kAppKey).value();
  return dizazovi::EncryptOpenIDDataWithKey(*aes, "tr", app, channel, "login", player, "")
      .value();
}

struct Body {
  std::string top = R"("appid":1001,"channelid":31)";
  std::string sealed = kVector;
  std::string login = std::string(R"("username":"sdkuser","password":")") + kPassword + "\"";
  std::string loginOpenID;

  std::string Text() const {
    std::string s = R"({"apptype":"app","version":258,)" + top +
                    R"(,"clienttype":4101,"devicecode":"dev-1","uri":"https://h5.test/a",)"
                    R"("value":"type=abc&code=code-secret-9","openiddata":")" +
                    sealed + R"(","logindata":{)" + login;
    if (!loginOpenID.empty()) s += R"(,"login_openid":")" + loginOpenID + "\"";
    return s + "}}";
  }
};

class Sdk : public LoginServer {
 protected:
  static void SetUpTestSuite() {
    LoginServer::SetUpTestSuite();
    env::Env e;
    e.businessRedisConn = env::GetBusinessRedisConn();
    e.wechatAppInfoRedisConn = e.businessRedisConn;
    env::SetForTest(std::move(e));
    env::StartAppInfo();
    ASSERT_TRUE(app::InstallAdapterStores());
    auto record = [](int app, std::string_view key) {
      RedisCmd({"SET", "app." + std::to_string(app) + "_31",
                "{\"app_id\":\"" + std::to_string(app) + "\",\"channel_id\":\"31\",\"app_key\":\"" +
                    std::string(key) + "\"}"});
    };
    record(1001, kAppKey);
    record(1002, "");
    record(1003, "0123456789");
  }
  void SetUp() override {
    LoginServer::SetUp();
    platformsim::Account a;
    a.password = platformsim::JSONPasswordDigest(kPassword);
    a.userID = 81001;
    users_->SetAccount("sdkuser", a);
  }
  void TearDown() override {
    SetMaxAge(0);
    LoginServer::TearDown();
  }
  static void SetMaxAge(std::uint64_t seconds) {
    auto o = configs::Get();
    o.TessimOpenIDMaxAge = seconds;
    ASSERT_TRUE(configs::Install(o));
  }
  Reply Post(const std::string& body, std::uint16_t port = 0) {
    HttpClient c(loop_, port ? port : listeners_->WSPort());
    return c.Post("/tessim/loginbyusername", body);
  }
};

TEST_F(Sdk, EnvelopeFailuresAnswerTheFailureJsonWithNothingUpstream) {
  auto with = [](auto change) {
    Body b;
    change(b);
    return b.Text();
  };
  const struct Case {
    std::string body;
    std::string logged;  // in the error line
  } cases[] = {
      {"not json", "json:"},
      {"[]", "json:"},
      {"null", "null body"},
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
  const std::size_t before = users_->Count();
  const std::size_t pool = server::NodeContextPoolSize();
  for (std::uint16_t port : HttpPorts()) {
    HttpClient c(loop_, port);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.body + " on " + std::to_string(port));
      logging::Capture cap;
      Reply r = c.Post("/tessim/loginbyusername", tc.body);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kFailure);
      logging::Sync();
      EXPECT_EQ(CountOf(cap, "\tERROR\t", tc.logged), 1u) << cap.Text();
    }
  }
  EXPECT_EQ(users_->Count(), before);
  EXPECT_TRUE(Eventually([&] { return server::NodeContextPoolSize() >= pool; }));
}

TEST_F(Sdk, VectorLogsInWithTheEnvelopesClientAndAnswersTheHall) {
  for (std::uint16_t port : HttpPorts()) {
    SCOPED_TRACE(port);
    const std::size_t before = users_->Count();
    const std::size_t dbBefore = db_->Count();
    Body b;
    b.login += R"(,"userid":4242,"version":999,"clienttype":7,"gameshortname":287454020,)"
               R"("islusmaplatform":true)";
    Reply r = Post(b.Text(), port);
    ASSERT_EQ(r.status, 200);
    auto reqs = users_->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& q = reqs.back();
    EXPECT_EQ(q.msgID, 21771);
    EXPECT_EQ(q.route.ToServer, kUserServerID);
    gprotocol::ByteWriter want;
    want.Put(std::uint32_t{4242}).Put(std::uint8_t{0}).PutBytes(std::array<std::uint8_t, 3>{});
    want.PutBytes(platformsim::JSONPasswordDigest(kPassword));
    for (char ch : std::string_view("sdkuser")) want.Put(static_cast<std::uint16_t>(ch));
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
  b.sealed = "";
  b.loginOpenID = kVector;
  EXPECT_EQ(nlohmann::json::parse(Post(b.Text()).body)["status"], 0);
}

TEST_F(Sdk, UserServerRefusalsAnswerTheirResult) {
  RedisCmd({"DEL", "u:sdkuser:pwderr"});
  Body wrong;
  wrong.login = R"("username":"sdkuser","password":"not-it")";
  EXPECT_EQ(Post(wrong.Text()).body, Failure(2, "password error"));
  EXPECT_EQ(RedisCmd({"GET", "u:sdkuser:pwderr"}), "$1\r\n1\r\n");

  platformsim::Account locked;
  locked.password = platformsim::JSONPasswordDigest(kPassword);
  locked.userID = 6006;
  locked.result = 5;
  users_->SetAccount("lockeduser", locked);
  Body b;
  b.login = std::string(R"("username":"lockeduser","password":")") + kPassword + "\"";
  EXPECT_EQ(Post(b.Text()).body, Failure(5, "locked", 6006));
}

TEST_F(Sdk, MaxAgeRefusesOldSeals) {
  SetMaxAge(3600);
  logging::Capture cap;
  EXPECT_EQ(Post(Body{}.Text()).body, kFailure);  // the vector is from 2026-01-01
  logging::Sync();
  EXPECT_EQ(CountOf(cap, "openid expired"), 1u);
  Body fresh;
  fresh.sealed = Seal("1001", "31", "tp-user-1");
  EXPECT_EQ(nlohmann::json::parse(Post(fresh.Text()).body)["status"], 0);
}

TEST_F(Sdk, LogsCarryNoSecretAndRequestsGetTheirOwnIds) {
  logging::Capture cap;
  Body ok;
  Body bad;
  bad.top = R"("appid":1002,"channelid":31)";
  Body wrong;
  wrong.sealed = std::string(kVector).substr(0, 64);
  for (const Body* b : {&ok, &bad, &wrong}) Post(b->Text());
  Post("{\"password\":\"" + std::string(kPassword) + "\",\"appid\":\"x\"}");
  Post(std::string("{not json ") + kPassword);
  logging::Sync();
  const std::string text = cap.Text();
  for (std::string_view secret :
       {std::string_view(kPassword), std::string_view(kAppKey), std::string_view(kVector).substr(8, 40),
        std::string_view("code-secret-9")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  EXPECT_NE(text.find("FIDK***"), std::string::npos);

  std::set<std::string> ids;
  for (const auto& l : cap.Lines()) {
    auto at = l.find("{SessionId:");
    if (at != std::string::npos) ids.insert(l.substr(at, l.find('}', at) - at));
  }
  EXPECT_EQ(ids.size(), 3u);  // the three envelopes that decoded
}

}  // namespace
}  // namespace logintest
