// The lh and liantongh5 adapters against fakes that recompute the channels' MD5 signatures
// from what they received.
#include <gtest/gtest.h>

#include "internal/env/redis/await.h"
#include "internal/env/redis/client.h"
#include "internal/pkg/runtime/io.h"
#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/thirdparty/testkit/md5.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "tests/support/redis_server.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// Returns the first decoded value of a key in the body or the query, or an empty string when the
// key is missing, so a fake's comparison simply fails instead of crashing.
std::string First(const HttpRequest& req, bool form, const char* key) {
  const auto q = utils::ParseQuery(form ? req.body : req.query).values;
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second.front();
}

// The four endpoints have distinct paths, and the two applications have distinct keys and secrets.
// The path of a request thus tells which application and endpoint the adapter chose, and a
// mixed-up key or secret fails the signature check.
std::string LhConfig(bool allowTest) {
  return std::string("userfrom:\n  lh: 126\n  liantongh5: 127\nlh:\n  allow_test_endpoints: ") +
         (allowTest ? "true" : "false") +
         "\n  lh: {userinfo_url: {fake}/lh/prod, userinfo_url_test: {fake}/lh/test, key: lk,"
         " secret: lh-secret}\n"
         "  qy: {userinfo_url: {fake}/qy/prod, userinfo_url_test: {fake}/qy/test, key: qk,"
         " secret: qy-secret}\n";
}

// The partner's check: Sign over token, key, timestamp, nonce and the application's secret.
HttpReply LhFake(const HttpRequest& req) {
  // The path decides which key and secret the request must have been signed with.
  const bool qy = req.path.starts_with("/qy/");
  const std::string key = qy ? "qk" : "lk", secret = qy ? "qy-secret" : "lh-secret";
  const std::string token = First(req, true, "accessToken");
  const std::string ts = req.Header("Timestamp"), nonce = req.Header("Nonce");
  // Present-day Unix time has 13 digits in milliseconds and 19 in nanoseconds, so the lengths
  // catch a wrong unit. The signature is recomputed from the decoded token, which shows that
  // signing happens before form encoding.
  if (req.method != "POST" || req.Header("AppKey") != key || ts.size() != 13 || nonce.size() < 19 ||
      req.Header("Content-Type") != "application/x-www-form-urlencoded" ||
      req.Header("Sign") != Md5Hex(token + key + ts + nonce + secret)) {
    return {.status = 403, .body = "bad sign"};
  }
  // Special token values select a malformed or refusing reply; other tokens get openid "oid".
  if (token == "textcode") return {.body = R"({"code":"0"})"};
  if (token == "refused") return {.body = R"({"code":3})"};
  if (token == "nodata") return {.body = R"({"code":0,"data":7})"};
  if (token == "emptyid") return {.body = R"({"code":0,"data":""})"};
  return {.body = R"({"code":0,"data":"oid"})"};
}

// Routes both applications' production and test paths to the same fake. Each test configures the
// adapter itself, because the settings differ between tests.
class LhTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {"/lh/prod", "/lh/test", "/qy/prod", "/qy/test"}) {
      h.Fake().Route("POST", path, LhFake);
    }
  }
  // Runs one login and gives the path it reached, or an empty string when no request went out; the
  // outcome is left in last.
  std::string PathOf(std::string_view query) { return PathOfLogin(h, "lh", query, last); }
  AdapterHarness h;
  VerifyResult last;
};

// Checks request routing and the mapping of replies to results, then the exact headers at a fixed
// time.
TEST_F(LhTest, SignedTokenPost) {
  ASSERT_TRUE(h.Configure(LhConfig(false)));
  const std::string account = "lh" + Md5Hex("oid");
  struct Case {
    std::string name, query;
    Want want;
    std::string path;
  };
  // The query a%26b carries the token "a&b", so the first case breaks if the form body is not
  // escaped again. "QY" must reach the lh path because the channel match is case-sensitive. The
  // last case expects an empty path: a missing token fails before anything is sent.
  const Case cases[] = {
      {"accepted",
       "accessToken=a%26b",
       {.UserName = account,
        .OpenID = "",
        .Sex = 1,
        .AvatarURL = "",
        .NickName = account,
        .AfterLogin = true},
       "/lh/prod"},
      {"qy, same account", "accessToken=t&channel=qy", {.UserName = account}, "/qy/prod"},
      {"QY is lh", "accessToken=t&channel=QY", {.UserName = account}, "/lh/prod"},
      {"code as text",
       "accessToken=textcode",
       {.Err = "parse code error: code: not an integer", .Msg = ""},
       "/lh/prod"},
      {"refused",
       "accessToken=refused",
       {.Err = "get userinfo failed, code: 3", .Msg = RefusalMsg(3)},
       "/lh/prod"},
      {"data not a text",
       "accessToken=nodata",
       {.Err = "parse data error: data: not a text"},
       "/lh/prod"},
      {"empty openid", "accessToken=emptyid", {.Err = "empty openid"}, "/lh/prod"},
      {"no token", "channel=qy", {.Err = "param(accessToken) is required"}, ""},
  };
  // PathOf has to run before ExpectOutcome, since it is what fills last.
  for (const auto& c : cases) {
    EXPECT_EQ(PathOf(c.query), c.path) << c.name;
    ExpectOutcome(c.name, last, c.want);
  }
  // The headers at a fixed clock: milliseconds, nanoseconds, and the signature over both.
  SetWallClockForTest(
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789)));
  EXPECT_EQ(PathOf("accessToken=tok"), "/lh/prod");
  // The clock setting outlives this test's objects, so it is undone before the ASSERT below can
  // leave the test early.
  SetWallClockForTest({});
  // Earlier cases also reached the fake, so a count of one relies on PathOf starting from an empty
  // request record.
  ASSERT_EQ(h.Fake().Requests().size(), 1u);
  const auto req = h.Fake().Requests()[0];
  EXPECT_EQ(req.Header("AppKey"), "lk");
  // Both values come from the same instant: 1700000000123456789 nanoseconds divided by 1000000 is
  // 1700000000123 milliseconds.
  EXPECT_EQ(req.Header("Timestamp"), "1700000000123");
  EXPECT_EQ(req.Header("Nonce"), "1700000000123456789");
  // Read as tok, lk, 1700000000123, 1700000000123456789, lh-secret, joined without separators.
  EXPECT_EQ(req.Header("Sign"), Md5Hex("toklk17000000001231700000000123456789lh-secret"));
  EXPECT_EQ(req.body, "accessToken=tok");
}

// The test endpoint needs both the configuration switch and isTest equal to "1".
TEST_F(LhTest, TestEndpointsOnlyWhenAllowed) {
  struct Case {
    bool allow;
    std::string query, path;
  };
  // With the switch off, isTest=1 still logs in, but through production. The last case shows that
  // "true" does not count as "1".
  const Case cases[] = {
      {false, "accessToken=t&isTest=1", "/lh/prod"},
      {false, "accessToken=t&channel=qy&isTest=1", "/qy/prod"},
      {true, "accessToken=t&isTest=1", "/lh/test"},
      {true, "accessToken=t&channel=qy&isTest=1", "/qy/test"},
      {true, "accessToken=t&isTest=true", "/lh/prod"},
  };
  for (const auto& c : cases) {
    // Configuring again inside the loop replaces the switch value left by the previous case.
    ASSERT_TRUE(h.Configure(LhConfig(c.allow)));
    EXPECT_EQ(PathOf(c.query), c.path) << c.allow << " " << c.query;
    EXPECT_TRUE(last.has_value()) << c.query;
  }
}

// Covers an application with no settings and a post that fails.
TEST_F(LhTest, MissingApplicationAndFailedCall) {
  // There is no qy block, so QyApp is absent, and /down has no route in the fake, so the post to
  // it fails.
  ASSERT_TRUE(h.Configure("lh:\n  lh: {userinfo_url: {fake}/down, key: lk, secret: lh-secret}\n"));
  EXPECT_EQ(PathOf("accessToken=t&channel=qy"), "");
  ExpectOutcome("no qy", last, {.Err = "get lh appinfo failed, channel: qy"});
  EXPECT_EQ(PathOf("accessToken=lh-tok"), "/down");
  ExpectOutcome("404", last,
                {.ErrHas = "post failed, url: " + h.Fake().BaseUrl() + "/down, error: "});
  // The token travelled in the form body of the failed post and must not turn up in the log.
  EXPECT_EQ(h.LogText().find("lh-tok"), std::string::npos);
}

// Runs the after-login hook against a real Redis server and reads back what it stored.
TEST_F(LhTest, HookKeepsTokenAndOpenid) {
  testsupport::RedisServer server;
  auto client = env::redis::Await(
      env::redis::Client::Open({.addr = server.address()}, runtime::Io().executor()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The hook writes through this shared client, so it must be set before the hook runs.
  SetBusinessRedis(*client);
  ASSERT_TRUE(h.Configure(LhConfig(false)));
  auto got = h.Verify("lh", "accessToken=tok%201");
  ASSERT_TRUE(got.has_value()) << got.error().err.message();
  ASSERT_TRUE(got->AfterLogin);
  // Verify only builds the hook; the caller runs it with the user id, here 4242, which names the
  // key user_4242.
  env::redis::Await(got->AfterLogin(4242, *got));
  // The raw reply gives the byte length first: "tok 1" is 5 bytes, which also shows that %20 was
  // decoded before saving.
  EXPECT_EQ(server.Command({"HGET", "user_4242", "lh_token"}).value_or("?"), "$5\r\ntok 1\r\n");
  EXPECT_EQ(server.Command({"HGET", "user_4242", "lh_openid"}).value_or("?"), "$3\r\noid\r\n");
  auto ttl = server.Command({"TTL", "user_4242"}).value_or("?");
  ASSERT_TRUE(ttl.starts_with(":")) << ttl;
  // The reply is a colon and a number; substr(1) drops the colon and stoi stops at the line end. A
  // key without expiry would answer -1 and fail here.
  EXPECT_GT(std::stoi(ttl.substr(1)), 86000);
  // The shared pointer is cleared before the client closes, so later tests do not pick up a closed
  // client.
  SetBusinessRedis(nullptr);
  (*client)->Close();
}

// verify_user_url already holds a query, as the adapter needs, because it appends its own pairs
// with "&".
constexpr char kUnicomConfig[] =
    "liantongh5:\n  app_id: ua1\n  login_key: lt-key\n"
    "  verify_user_url: \"{fake}/verify?game=1\"\n  role_callback_url: {fake}/role\n";

HttpReply UnicomFake(const HttpRequest& req) {
  // First decodes the values, so the signature below is checked over the plain token, not its
  // escaped form.
  const std::string time = First(req, false, "time"), token = First(req, false, "u_token");
  // Requiring game=1 proves that the configured query survives when the adapter adds its pairs.
  if (req.method != "GET" || First(req, false, "game") != "1" ||
      First(req, false, "appid") != "ua1" ||
      First(req, false, "sign") != Md5Hex(time + "ua1" + token + "lt-key")) {
    return {.status = 403, .body = "bad sign"};
  }
  // In this protocol code is the text "true" or "false". The numcode reply sends a JSON boolean
  // instead, which must fail to decode, and numuid sends a number where a text is required.
  if (token == "reason") return {.body = R"({"code":"false","data":"reason"})"};
  if (token == "objreason") return {.body = R"({"code":"false","data":{"why":"x"}})"};
  if (token == "numuid") return {.body = R"({"code":"true","data":{"uid":5}})"};
  if (token == "emptyuid") return {.body = R"({"code":"true","data":{"uid":""}})"};
  if (token == "numcode") return {.body = R"({"code":true,"data":{"uid":"5"}})"};
  return {.body = R"({"code":"true","data":{"uid":"5"}})"};
}

// Configures the adapter once per test with working check and callback endpoints; a test that
// needs other settings or replies replaces them.
class LiantongH5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Fake().Route("GET", "/verify", UnicomFake);
    h.Fake().Route("POST", "/role", HttpReply{.body = R"({"code":0,"message":"ok"})"});
    ASSERT_TRUE(h.Configure(kUnicomConfig));
  }
  // The requests of one login by path.
  std::vector<HttpRequest> Seen(std::string_view path) {
    std::vector<HttpRequest> out;
    for (auto& r : h.Fake().Requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
  AdapterHarness h;
};

// Counts the requests to each endpoint besides checking the outcome, so a skipped or surplus call
// is noticed.
TEST_F(LiantongH5Test, TokenCheckAndShortCut) {
  // The account name is "liantongh5" followed by uid "5", hence the double 5.
  const Want player{.UserName = "liantongh55", .OpenID = "5", .Sex = 1};
  struct Case {
    std::string name, query;
    Want want;
    // The defaults fit a login refused by the check: one GET and no callback. Cases that fail on a
    // missing parameter set checks to 0.
    std::size_t checks = 1, callbacks = 0;
  };
  // In the second case the openid takes precedence over the token sent with it, so neither
  // endpoint is called.
  const Case cases[] = {
      {"verified", "time=1700000000&u_token=a%26b", player, 1, 1},
      {"openid route, same account", "openid=5&u_token=t", player, 0, 0},
      {"refused with the reason", "time=1&u_token=reason", {.Err = "reason", .Msg = ""}},
      {"refusal without a text",
       "time=1&u_token=objreason",
       {.Err = R"(liantongh5 verify failed: {"why":"x"})"}},
      {"numeric uid", "time=1&u_token=numuid", {.Err = R"(unrecognized result: {"uid":5})"}},
      {"empty uid", "time=1&u_token=emptyuid", {.Err = "empty uid"}},
      {"code not a text", "time=1&u_token=numcode", {.ErrHas = "unmarshal result error: "}},
      {"no time", "u_token=t", {.Err = "param(time) is required"}, 0},
      {"no token", "time=1", {.Err = "param(u_token) is required"}, 0},
  };
  for (const auto& c : cases) {
    // The counts below are per login, so requests of the previous case must go first.
    h.Fake().ClearRequests();
    ExpectOutcome(c.name, h.Verify("liantongh5", c.query), c.want);
    EXPECT_EQ(Seen("/verify").size(), c.checks) << c.name;
    EXPECT_EQ(Seen("/role").size(), c.callbacks) << c.name;
  }
}

TEST_F(LiantongH5Test, RoleCallbackOfAVerifiedPlayer) {
  h.Fake().ClearRequests();
  ASSERT_TRUE(h.Verify("liantongh5", "time=1&u_token=t"));
  // Verify waits for the callback, so its request is already recorded when the login returns.
  const auto role = Seen("/role");
  ASSERT_EQ(role.size(), 1u);
  const auto form = utils::ParseQuery(role[0].body).values;
  // The signature covers uid 5, app id ua1, server id 1 and the key, giving "5ua11lt-key"; charid
  // is the MD5 of the account name.
  const std::vector<std::pair<std::string, std::string>> want = {{"uid", "5"},
                                                                 {"charid", Md5Hex("liantongh55")},
                                                                 {"appid", "ua1"},
                                                                 {"serverid", "1"},
                                                                 {"role_name", "地主"},
                                                                 {"level", "1"},
                                                                 {"sign", Md5Hex("5ua11lt-key")}};
  // Equal sizes together with the loop below rule out extra fields.
  EXPECT_EQ(form.size(), want.size());
  for (const auto& [k, v] : want) {
    auto it = form.find(k);
    ASSERT_NE(it, form.end()) << k;
    EXPECT_EQ(it->second.front(), v) << k;
  }
  EXPECT_EQ(role[0].Header("Content-Type"), "application/x-www-form-urlencoded");

  // A callback endpoint that fails leaves the login as it is; the log shows no signature.
  h.Fake().Route("POST", "/role", HttpReply{.status = 503, .body = "down"});
  // Clearing the log makes the checks below see this login's lines, not those of the earlier one.
  h.ClearLog();
  auto got = h.Verify("liantongh5", "time=1&u_token=t");
  ExpectOutcome("callback down", got, {.UserName = "liantongh55"});
  const std::string log = h.LogText();
  EXPECT_NE(log.find("role callback failed, url: " + h.Fake().BaseUrl() + "/role, data: "),
            std::string::npos)
      << log;
  // The masked form must be present and the real signature absent, so dropping the field
  // altogether would fail as well.
  EXPECT_NE(log.find("sign=***"), std::string::npos) << log;
  EXPECT_EQ(log.find(Md5Hex("5ua11lt-key")), std::string::npos) << log;
}

TEST_F(LiantongH5Test, IncompleteConfiguration) {
  // This replaces the settings from SetUp. The missing login_key must end up empty, not keep the
  // earlier "lt-key".
  ASSERT_TRUE(
      h.Configure("liantongh5:\n  app_id: ua1\n  verify_user_url: \"{fake}/verify?g=1\"\n"));
  h.Fake().ClearRequests();
  ExpectOutcome("no login_key", h.Verify("liantongh5", "time=1&u_token=t"),
                {.Err = "invalid thirdparty config of liantongh5"});
  // The openid route returns before the settings are checked, so it works without a login key.
  ExpectOutcome("openid route still serves", h.Verify("liantongh5", "openid=o"),
                {.UserName = "liantongh5o"});
  // Neither login may send anything: the first stops at the settings check, the second needs no
  // request.
  EXPECT_EQ(h.Fake().RequestCount(), 0u);
}

}  // namespace
}  // namespace thirdparty::testkit
