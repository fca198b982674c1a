// The Xiaomi adapters ("xiaomi", "gold", "mih5", "miweb") against fakes that recompute every
// signature from the fields they received, and their session hooks on a real Redis.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/env/redis/await.h"
#include "internal/env/redis/client.h"
#include "internal/pkg/runtime/io.h"
#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/thirdparty/testkit/digests.h"
#include "internal/thirdparty/testkit/md5.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "tests/support/redis_server.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// The second at which the fixture fixes the clock; MiWeb accepts no timestamp but this value times
// 1000.
constexpr std::int64_t kNow = 1700000000;
const std::string kReauthorise(kReauthoriseMsg);

// An absent key reads as an empty string, and the first value wins when a key is repeated.
std::string One(const utils::QueryValues& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second.front();
}

// Xiaomi's escaping of a signed value: a space becomes "+", then the "+" too is %XX.
std::string Esc(std::string v) {
  // "a b" becomes "a+b" and then "a%2Bb", so a space and a literal plus sign are signed alike.
  std::ranges::replace(v, ' ', '+');
  return PercentEncode(v);
}

// The session check of one section: its app id and secret; the session picks the reply.
testsupport::HttpHandler MiSession(std::string appID, std::string secret, bool form) {
  // The lambda captures by copy because the handler is called long after MiSession has returned
  // and its parameters are gone.
  return [=](const HttpRequest& req) -> HttpReply {
    const auto p = utils::ParseQuery(form ? req.body : req.query).values;
    // The signed text is rebuilt with the fields in alphabetical order and without the signature
    // itself. For session "s 1" and uid "a b" it ends in "&session=s%2B1&uid=a%2Bb".
    const std::string base = "appId=" + Esc(One(p, "appId")) + "&session=" +
                             Esc(One(p, "session")) + "&uid=" + Esc(One(p, "uid"));
    // A wrong app id, signature or, for a form, content type is answered with 403, so a signing
    // mistake in an adapter shows up as a failed call in the accepted cases.
    if (One(p, "appId") != appID || One(p, "signature") != Hex(HmacSha1(secret, base)) ||
        (form && req.Header("Content-Type") != "application/x-www-form-urlencoded")) {
      return {.status = 403, .body = "bad signature"};
    }
    const std::string session = One(p, "session");
    if (session == "reauth") return {.body = R"({"errcode":1520,"errMsg":""})"};
    if (session == "broken") return {.body = R"({"errcode":500,"errMsg":"m"})"};
    // The code is sent as a string here, which the adapter must report as a decoding error and not
    // accept as 200.
    if (session == "textcode") return {.body = R"({"errcode":"200"})"};
    return {.body = R"({"errcode":200})"};
  };
}

HttpReply MiWeb(const HttpRequest& req) {
  const auto f = utils::ParseQuery(req.body).values;
  // The secret is appended as a bare last part, with no key name, after the four fields in
  // alphabetical order. The field "sign" is left out because it is the MD5 of this text.
  const std::string base = "appId=" + Esc(One(f, "appId")) + "&gameId=" + Esc(One(f, "gameId")) +
                           "&timestamp=" + Esc(One(f, "timestamp")) +
                           "&token=" + Esc(One(f, "token")) + "&web-secret";
  // The timestamp must be 1700000000000 although the fixed clock stands 456 ms later, so an
  // adapter that sends the milliseconds is turned away.
  if (One(f, "appId") != "w1" || One(f, "gameId") != "g1" ||
      One(f, "timestamp") != std::to_string(kNow * 1000) || One(f, "sign") != Md5Hex(base) ||
      req.Header("Content-Type") != "application/x-www-form-urlencoded") {
    return {.status = 403, .body = "bad sign"};
  }
  const std::string token = One(f, "token");
  if (token == "reauth") return {.body = R"({"code":1520,"msg":"again"})"};
  if (token == "broken") return {.body = R"({"code":500,"msg":"m"})"};
  if (token == "zero") return {.body = R"({"code":200,"data":{"uid":0}})"};
  // The empty nickname makes the adapter fall back to the account name, "mi-77" for this uid.
  return {.body = R"({"code":200,"data":{"uid":77,"nickname":"","avatar":"a","sex":2}})"};
}

// The application ids are chosen apart, 7 under xiaomi and 8 under gold, so a lookup in the wrong
// section fails instead of passing by chance. In the same way the four userfrom ids differ, which
// shows whose id an adapter reports.
constexpr char kConfig[] =
    "userfrom:\n  xiaomi: 145\n  gold: 146\n  mih5: 147\n  miweb: 148\n"
    "xiaomi:\n  verify_session_url: \"{fake}/xiaomi/verify\"\n"
    "  apps:\n    7: {id: mi-app, key: k, secret: xiaomi-secret}\n"
    "gold:\n  verify_session_url: \"{fake}/gold/verify\"\n"
    "  apps:\n    8: {id: gold-app, key: k, secret: gold-secret}\n"
    "mih5:\n  api_url: \"{fake}/mih5/login\"\n  apps:\n    7: {id: h5-app, secret: mih5-secret}\n"
    "miweb:\n  api_url: \"{fake}/miweb/login\"\n"
    "  apps:\n    7: {game_id: g1, secret_key: web-secret, app_id: w1}\n";

// Sets up the clock, the fake routes and the adapters' configuration. GoogleTest builds a new
// fixture for each test, so routes replaced in one test do not carry over to the next.
class XiaomiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extra 456 ms make the time uneven on purpose: without them a timestamp that kept its
    // milliseconds would look the same as one cut to the second.
    SetWallClockForTest(std::chrono::system_clock::time_point(std::chrono::milliseconds(
        kNow * 1000 + 456)));
    h.Fake().Route("GET", "/xiaomi/verify", MiSession("mi-app", "xiaomi-secret", false));
    h.Fake().Route("GET", "/gold/verify", MiSession("gold-app", "gold-secret", false));
    h.Fake().Route("POST", "/mih5/login", MiSession("h5-app", "mih5-secret", true));
    h.Fake().Route("POST", "/miweb/login", MiWeb);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs against
    // unconfigured adapters.
    ASSERT_TRUE(h.Configure(kConfig));
  }
  // The clock override is set through a free function and not held by the fixture, so it has to be
  // taken back here or it would outlast the test.
  void TearDown() override { SetWallClockForTest({}); }

  AdapterHarness h;
};

TEST_F(XiaomiTest, RepliesAndRefusals) {
  // Here app is the application id the adapter looks up in its configured apps. A case names just
  // the expected fields it is about; "xiaomi nickname", for example, gives NickName and leaves out
  // the account name.
  struct Case {
    std::string name;
    std::string key;
    std::string query;
    std::uint32_t app = 7;
    Want want;
  };
  // Both xiaomi and gold expect UserFrom 0, since their Verify returns the shared session result
  // without setting a channel id, while mih5 and miweb expect 145, the id of "xiaomi". Code 1520
  // leads to the re-authorise message for xiaomi, gold and miweb, but to RefusalMsg(1520) for
  // mih5.
  const Case cases[] = {
      {"xiaomi accepted", "xiaomi", "session=s1&uid=u1", 7,
       {.UserName = "xiaomi-u1", .OpenID = "u1", .Sex = 1, .NickName = "xiaomi-u1",
        .UserFrom = 0, .AfterLogin = true}},
      {"xiaomi nickname", "xiaomi", "session=s1&uid=u1&nickname=N", 7, {.NickName = "N"}},
      {"xiaomi space in the uid", "xiaomi", "session=s+1&uid=a+b", 7,
       {.UserName = "xiaomi-a b"}},
      {"xiaomi re-authorise", "xiaomi", "session=reauth&uid=u1", 7,
       {.Err = "xiaomi verify failed, code: 1520, msg: ", .Msg = kReauthorise}},
      {"xiaomi refused", "xiaomi", "session=broken&uid=u1", 7,
       {.Err = "xiaomi verify failed, code: 500, msg: m", .Msg = RefusalMsg(500)}},
      {"xiaomi code as a text", "xiaomi", "session=textcode&uid=u1", 7,
       {.ErrHas = "unmarshal error: ", .Msg = ""}},
      {"xiaomi unknown application", "xiaomi", "session=s1&uid=u1", 8,
       {.Err = "get xiaome appinfo failed, appid: 8"}},
      {"xiaomi no session", "xiaomi", "uid=u1", 7, {.Err = "param(session) is required"}},
      {"xiaomi no uid", "xiaomi", "session=s1&uid=", 7, {.Err = "param(uid) is required"}},
      {"gold accepted, same account", "gold", "session=s1&uid=u1", 8,
       {.UserName = "xiaomi-u1", .OpenID = "u1", .UserFrom = 0, .AfterLogin = true}},
      {"gold never reads the xiaomi section", "gold", "session=s1&uid=u1", 7,
       {.Err = "get xiaome appinfo failed, appid: 7"}},
      {"gold re-authorise", "gold", "session=reauth&uid=u1", 8, {.Msg = kReauthorise}},
      {"mih5 accepted, same account, xiaomi's channel id", "mih5", "session=s1&uid=u1", 7,
       {.UserName = "xiaomi-u1", .OpenID = "u1", .Sex = 1, .NickName = "xiaomi-u1",
        .UserFrom = 145, .AfterLogin = true}},
      {"mih5 1520 is an ordinary refusal", "mih5", "session=reauth&uid=u1", 7,
       {.Err = "mih5 verify failed, code: 1520, msg: ", .Msg = RefusalMsg(1520)}},
      {"mih5 refused", "mih5", "session=broken&uid=u1", 7,
       {.Err = "mih5 verify failed, code: 500, msg: m", .Msg = RefusalMsg(500)}},
      {"mih5 unknown application", "mih5", "session=s1&uid=u1", 9,
       {.Err = "get mih5 appinfo failed, appid: 9"}},
      {"mih5 no session", "mih5", "uid=u1", 7, {.Err = "param(session) is required"}},
      {"miweb accepted", "miweb", "token=t1", 7,
       {.UserName = "mi-77", .OpenID = "77", .Sex = 2, .AvatarURL = "a", .NickName = "mi-77",
        .UserFrom = 145, .AfterLogin = true}},
      {"miweb re-authorise", "miweb", "token=reauth", 7,
       {.Err = "miweb verify failed, code: 1520, msg: again", .Msg = kReauthorise}},
      {"miweb refused", "miweb", "token=broken", 7,
       {.Err = "miweb verify failed, code: 500, msg: m", .Msg = RefusalMsg(500)}},
      {"miweb uid 0", "miweb", "token=zero", 7, {.Err = "empty uid", .Msg = ""}},
      {"miweb unknown application", "miweb", "token=t1", 8,
       {.Err = "get miweb appinfo failed, appid: 8"}},
      {"miweb no token", "miweb", "", 7, {.Err = "param(token) is required"}},
  };
  for (const auto& c : cases) {
    ExpectOutcome(c.key + ": " + c.name, h.Verify(c.key, {.query = c.query, .appID = c.app}),
                  c.want);
  }
}

TEST_F(XiaomiTest, WireFormsAndFailedCalls) {
  // The signed base escapes the uid's space as "+"; the GET carries the value as sent.
  ASSERT_TRUE(h.Verify("xiaomi", {.query = "session=s1&uid=a+b", .appID = 7}).has_value());
  // The harness is new in this test, so the single request recorded is the one made just above.
  auto seen = h.Fake().Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The client's "a+b" is decoded to "a b" and travels as "a%20b", while the signature covers
  // "a%2Bb". The fake accepted the call, so both forms were right.
  EXPECT_NE(seen[0].query.find("uid=a%20b"), std::string::npos) << seen[0].query;

  // These replies replace the signature-checking handlers from SetUp, so the calls below fail with
  // 500 whatever they send.
  h.Fake().Route("GET", "/xiaomi/verify", HttpReply{.status = 500, .body = "down"});
  h.Fake().Route("POST", "/mih5/login", HttpReply{.status = 500, .body = "down"});
  h.Fake().Route("POST", "/miweb/login", HttpReply{.status = 500, .body = "down"});
  const std::string base = h.Fake().BaseUrl();
  // The expected address stops at the path: the GET's query, which holds the session and
  // signature, must not appear. The error quotes the status and not the body "down".
  ExpectOutcome("xiaomi", h.Verify("xiaomi", {.query = "session=mi-sess&uid=u1", .appID = 7}),
                {.Err = "get failed, url: " + base + "/xiaomi/verify, error: 500 Internal Server Error",
                 .Msg = ""});
  ExpectOutcome("mih5", h.Verify("mih5", {.query = "session=mi-sess&uid=u1", .appID = 7}),
                {.Err = "post failed, url: " + base + "/mih5/login, error: 500 Internal Server Error"});
  ExpectOutcome("miweb", h.Verify("miweb", {.query = "token=mi-token", .appID = 7}),
                {.Err = "post failed, url: " + base + "/miweb/login, error: 500 Internal Server Error"});
  // The first two values are credentials sent by the calls above and the other three are
  // configured signing secrets; none may reach the log.
  for (const char* secret : {"mi-sess", "mi-token", "xiaomi-secret", "mih5-secret", "web-secret"}) {
    EXPECT_EQ(h.LogText().find(secret), std::string::npos) << secret;
  }
}

TEST_F(XiaomiTest, SessionHooksWriteTheUserHashForADay) {
  // Declared first so that it outlives the client, which is closed at the end of the test while
  // the server still runs.
  testsupport::RedisServer server;
  auto client =
      env::redis::Await(env::redis::Client::Open({.addr = server.address()}, runtime::Io().executor()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  SetBusinessRedis(*client);
  // The fields are the complete expected content of the user's hash, since their number is
  // compared as well.
  struct Case {
    std::string key;
    std::string query;
    std::uint32_t app;
    std::uint32_t userID;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // The user ids differ, so no hash holds fields from an earlier case. The last case sends neither
  // session nor uid and still expects both fields, with empty values.
  const Case cases[] = {
      {"xiaomi", "session=sx&uid=u1", 7, 1001, {{"mi_session", "sx"}, {"mi_uid", "u1"}}},
      {"gold", "session=sg&uid=u2", 8, 1002, {{"mi_session", "sg"}, {"mi_uid", "u2"}}},
      {"mih5", "session=sh&uid=u3", 7, 1003,
       {{"mi_session", "sh"}, {"miH5_session", "sh"}, {"mi_uid", "u3"}}},
      {"miweb", "token=t1&session=sw&uid=u4", 7, 1004, {{"mi_session", "sw"}, {"mi_uid", "u4"}}},
      {"miweb", "token=t1", 7, 1005, {{"mi_session", ""}, {"mi_uid", ""}}},
  };
  for (const auto& c : cases) {
    const std::string name = c.key + " " + c.query;
    auto got = h.Verify(c.key, {.query = c.query, .appID = c.app});
    // The hook is tested before it is called, so a result without one fails here with the case's
    // name.
    ASSERT_TRUE(got.has_value() && got->AfterLogin) << name;
    // Verify merely returns the hook; the hash is written when the hook runs with the user id,
    // which the adapter does not know.
    env::redis::Await(got->AfterLogin(c.userID, *got));
    const std::string hash = "user_" + std::to_string(c.userID);
    // Replies are compared in Redis's wire form, where an integer is ":2\r\n". The count catches
    // extra fields that the reads below would miss.
    EXPECT_EQ(server.Command({"HLEN", hash}).value_or("?"),
              ":" + std::to_string(c.fields.size()) + "\r\n")
        << name;
    for (const auto& [k, v] : c.fields) {
      // The value "sx" is expected as "$2\r\nsx\r\n" and an empty one as "$0\r\n\r\n". A missing
      // field has a different reply, so empty and absent are told apart.
      EXPECT_EQ(server.Command({"HGET", hash, k}).value_or("?"),
                fmt::format("${}\r\n{}\r\n", v.size(), v))
          << name << " " << k;
    }
    const std::string ttl = server.Command({"TTL", hash}).value_or("?");
    ASSERT_TRUE(ttl.starts_with(":")) << name << ttl;
    // The colon is cut off, and stoi stops at the line end after the digits.
    const int secs = std::stoi(ttl.substr(1));
    // A day is 86400 seconds; the lower bound leaves 400 for a slow run. Redis answers -1 for a
    // key without expiry, which fails here.
    EXPECT_GT(secs, 86000) << name;
    EXPECT_LE(secs, 86400) << name;
  }
  // The shared pointer is cleared before the client is closed, so later code cannot pick up a
  // closed connection.
  SetBusinessRedis(nullptr);
  (*client)->Close();
}

}  // namespace
}  // namespace thirdparty::testkit
