// The chigua, douyin and jd adapters against fakes that recompute every signature from the
// fields they received.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/digests.h"
#include "internal/thirdparty/testkit/md5.h"
#include "internal/thirdparty/testkit/minigame.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// One moment in two units: chigua stamps milliseconds, douyin and jd work from seconds. The
// division drops the last 123, giving 1700000000. Because that remainder is not zero, a chigua
// stamp made from whole seconds would end in 000 and be refused.
constexpr std::int64_t kNowMs = 1700000000123;
constexpr std::int64_t kNow = kNowMs / 1000;

// An absent field reads as an empty text, the same as a field sent empty. The case of chigua
// without a token relies on this: the fake signs "token=" followed by nothing and still has to
// reach the same sign.
std::string One(const utils::QueryValues& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second.front();
}

HttpReply Chigua(const HttpRequest& req) {
  const auto f = utils::ParseQuery(req.body).values;
  // The text is built from decoded values, not from the body as it was sent. The key follows the
  // version directly, with no separator: "...&version=v1.0.1cg-key".
  const std::string text =
      fmt::format("appId={}&timeStamp={}&token={}&uid={}&version={}cg-key", One(f, "appId"),
                  One(f, "timeStamp"), One(f, "token"), One(f, "uid"), One(f, "version"));
  // Every mismatch gives the same 403, so an adapter that signs or stamps wrongly fails the
  // accepted cases instead of passing unnoticed.
  if (req.Header("Content-Type") != "application/x-www-form-urlencoded" ||
      One(f, "appId") != "cg-app" || One(f, "version") != "v1.0.1" ||
      One(f, "timeStamp") != std::to_string(kNowMs) || One(f, "sign") != Hex(Md5Hex(text))) {
    return {.status = 403, .body = "bad sign"};
  }
  // From here the uid picks the answer, which lets a table row choose a reply through its query
  // alone. "numeric" sends resultCode as a number, which the adapter must report as a parse error,
  // because it expects the text "200".
  const std::string uid = One(f, "uid");
  if (uid == "numeric") return {.body = R"({"resultCode":200})"};
  if (uid == "refused") return {.body = R"({"resultCode":"500","message":"m"})"};
  if (uid == "gone") return {.status = 404, .body = "gone"};
  return {.body = R"({"resultCode":"200"})"};
}

HttpReply Douyin(const HttpRequest& req) {
  const auto f = utils::ParseQuery(req.body).values;
  // The fields stand in name order and the secret is not part of the text; it is the HMAC key
  // instead. app_id is 77, the id configured for application 7, not the 7 that the request names.
  const std::string text = fmt::format("access_token={}&app_id={}&ts={}", One(f, "access_token"),
                                       One(f, "app_id"), One(f, "ts"));
  if (req.Header("Content-Type") != "application/x-www-form-urlencoded" ||
      One(f, "app_id") != "77" || One(f, "ts") != std::to_string(kNow) ||
      One(f, "sign") != B64(HmacSha1("dy-secret", text))) {
    return {.status = 403, .body = "bad sign"};
  }
  const std::string token = One(f, "access_token");
  if (token == "refused") return {.body = R"({"code":2})"};
  if (token == "emptyid") return {.body = R"({"code":0,"data":{"sdk_open_id":""}})"};
  if (token == "nonick") return {.body = R"({"code":0,"data":{"sdk_open_id":"s","nickname":""}})"};
  // The nickname is 10 bytes long, so the cut to 8 leaves "ten-byte".
  return {.body = R"({"code":0,"data":{"sdk_open_id":"s","nickname":"ten-bytes!","avatar_url":"a"}})"};
}

std::string LocalStamp(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Fourteen digits and the closing zero byte need 15 places. strftime returns the length without
  // that zero byte, which is just what the string constructor takes. The digits follow the time
  // zone of the machine, so they are computed here rather than written out.
  char out[16];
  return std::string(out, std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &tm));
}

bool Hex32(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

HttpReply Jd(const HttpRequest& req) {
  const std::string uuid = req.Header("uuid"), ts = req.Header("timestamp");
  // The four header values are joined without separators, and the body is not covered by the
  // signature. That is why the body gets a check of its own below.
  const std::string author =
      Hex(HmacSha256("jd-key", req.Header("venderId") + uuid + ts + req.Header("version")));
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  // The order of these checks matters. starts_with must pass before substr(3), which throws on a
  // text shorter than 3. Parsing was told not to throw, so bad JSON arrives as a discarded value
  // and is_object has to stop it before the body is indexed. Indexing an object without userPin
  // adds a null, which then fails is_string.
  if (req.Header("Content-Type") != "application/json" ||
      req.Header("Accept") != "application/json" || req.Header("venderId") != "vd1" ||
      req.Header("version") != "2.0" || ts != LocalStamp(kNow) || !uuid.starts_with("vd1") ||
      !Hex32(std::string_view(uuid).substr(3)) || req.Header("author") != author ||
      !body.is_object() || body.size() != 1 || !body["userPin"].is_string()) {
    return {.status = 403, .body = "bad author"};
  }
  const std::string pin = body["userPin"];
  if (pin == "refused") return {.body = R"({"code":5,"msg":"m"})"};
  if (pin == "html") return {.body = "<html>"};
  return {.body = R"({"Code":200})"};
}

// Only application 7 is listed for douyin, so the case with application 9 finds no entry. The
// accepted cases expect UserFrom to be 0 although userfrom gives each channel a number: the
// adapters leave that field alone.
constexpr char kConfig[] =
    "userfrom:\n  chigua: 107\n  douyin: 109\n  jd: 118\n"
    "chigua:\n  app_id: cg-app\n  app_key: cg-key\n  verify_url: \"{fake}/chigua/verify\"\n"
    "douyin:\n  verify_user_url: \"{fake}/douyin/verify\"\n"
    "  apps:\n    7: {id: 77, secret: dy-secret}\n"
    "jd:\n  version: \"2.0\"\n  vender_id: vd1\n  sku: s\n  key: jd-key\n"
    "  check_pin_url: \"{fake}/jd/check\"\n";

class SignedPostTest : public ::testing::Test {
 protected:
  // The clock is pinned before any request, since all three fakes compare the stamp with it. A
  // failed Configure is fatal here, and googletest then skips the test body.
  void SetUp() override {
    SetWallClockForTest(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)));
    h.Fake().Route("POST", "/chigua/verify", Chigua);
    h.Fake().Route("POST", "/douyin/verify", Douyin);
    h.Fake().Route("POST", "/jd/check", Jd);
    ASSERT_TRUE(h.Configure(kConfig));
  }
  void TearDown() override { SetWallClockForTest({}); }

  // ASSERT cannot be used in a function that returns a value, so an empty list is handled by
  // returning an empty request. A test that makes several calls must clear the list between them.
  HttpRequest OnlyRequest() {
    auto seen = h.Fake().Requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? HttpRequest{} : seen.back();
  }

  AdapterHarness h;
};

TEST_F(SignedPostTest, RepliesAndRefusals) {
  // Both account names are derived: douyin hashes the sdk_open_id "s" from the reply, jd hashes
  // the ticket and puts "jd" in front.
  const std::string dyName = utils::Md5Sum("s");
  const std::string jdName = "jd" + utils::Md5Sum("p1");
  struct Case {
    std::string name;
    std::string key;
    std::string query;
    std::uint32_t app = 7;
    Want want;
  };
  const Case cases[] = {
      {"chigua accepted", "chigua", "uid=u1&token=t1&nick_name=nn&avatar=av", 7,
       {.UserName = "u1", .OpenID = "u1", .Sex = 0, .AvatarURL = "av", .NickName = "nn",
        .UserFrom = 0}},
      {"chigua without a token", "chigua", "uid=u1", 7, {.UserName = "u1", .NickName = ""}},
      {"chigua numeric code", "chigua", "uid=numeric&token=t1", 7,
       {.ErrHas = "parse response body: ", .Msg = ""}},
      {"chigua refused", "chigua", "uid=refused&token=t1", 7, {.Err = "500: m", .Msg = ""}},
      {"chigua not found", "chigua", "uid=gone&token=t1", 7, {.Err = "http: 404 Not Found"}},
      {"chigua no uid", "chigua", "token=t1", 7, {.Err = "param(uid) is required"}},
      {"douyin accepted, nickname cut to 8 bytes", "douyin", "access_token=t1", 7,
       {.UserName = dyName, .OpenID = "s", .AvatarURL = "a", .NickName = "ten-byte",
        .UserFrom = 0}},
      {"douyin nickname from the account name", "douyin", "access_token=nonick", 7,
       {.NickName = dyName.substr(0, 8)}},
      {"douyin empty open id", "douyin", "access_token=emptyid", 7,
       {.Err = "empty sdk_open_id", .Msg = ""}},
      {"douyin refused", "douyin", "access_token=refused", 7,
       {.Err = "douyin verify failed, code: 2, message: ", .Msg = RefusalMsg(2)}},
      {"douyin unknown application", "douyin", "access_token=t1", 9,
       {.Err = "get douyin appinfo failed, appId: 9"}},
      {"douyin no token", "douyin", "", 7, {.Err = "param(access_token) is required"}},
      {"jd accepted, Code spelt with a capital", "jd", "ticket=p1&icon=i&nickName=N", 7,
       {.UserName = jdName, .OpenID = jdName, .AvatarURL = "i", .NickName = "N", .UserFrom = 0}},
      {"jd same ticket, same account", "jd", "ticket=p1", 7,
       {.UserName = jdName, .NickName = jdName}},
      {"jd refused", "jd", "ticket=refused", 7,
       {.Err = "check pin failed, code: 5, msg: m", .Msg = RefusalMsg(5)}},
      {"jd not JSON", "jd", "ticket=html", 7,
       {.ErrHas = "unmarshal failed, rsp: <html>, error: ", .Msg = ""}},
      {"jd no ticket", "jd", "", 7, {.Err = "param(ticket) is required"}},
  };
  for (const auto& c : cases) {
    ExpectOutcome(c.key + ": " + c.name, h.Verify(c.key, {.query = c.query, .appID = c.app}),
                  c.want);
  }
}

TEST_F(SignedPostTest, SignedTextsAndBodies) {
  // chigua signs appId, timeStamp, token, uid and version in that order, then the key; the
  // sign is the MD5 hex text hex-encoded again.
  ASSERT_TRUE(h.Verify("chigua", "uid=U+1&token=T%261").has_value());
  // The query's U+1 and T%261 decode to "U 1" and "T&1", and those decoded values are signed. The
  // body below encodes them again, so the two texts differ on purpose.
  const std::string sign =
      Hex(Md5Hex("appId=cg-app&timeStamp=1700000000123&token=T&1&uid=U 1&version=v1.0.1cg-key"));
  // MD5 gives 16 bytes, so 32 hex digits, and encoding those again gives 64.
  ASSERT_EQ(sign.size(), 64u);
  EXPECT_EQ(OnlyRequest().body, "appId=cg-app&sign=" + sign +
                                    "&timeStamp=1700000000123&token=T%261&uid=U+1&version=v1.0.1");

  // jd: a ticket with a double quote stays one JSON string; every call has a fresh uuid.
  h.Fake().ClearRequests();
  ASSERT_TRUE(h.Verify("jd", "ticket=a%22b").has_value());
  const auto first = OnlyRequest();
  EXPECT_EQ(first.body, R"({"userPin":"a\"b"})");
  h.Fake().ClearRequests();
  ASSERT_TRUE(h.Verify("jd", "ticket=a%22b").has_value());
  EXPECT_NE(OnlyRequest().Header("uuid"), first.Header("uuid"));
}

TEST_F(SignedPostTest, FailedCallsShowNoCredentials) {
  // These replace the routes of SetUp, so the signature is not checked here and each call fails
  // with a 500.
  h.Fake().Route("POST", "/douyin/verify", HttpReply{.status = 500, .body = "down"});
  h.Fake().Route("POST", "/jd/check", HttpReply{.status = 500, .body = "down"});
  ExpectOutcome("douyin", h.Verify("douyin", {.query = "access_token=dy-token", .appID = 7}),
                {.Err = "douyin verify failed, url: " + h.Fake().BaseUrl() +
                        "/douyin/verify, params: app_id=77&ts=1700000000&access_token=***"
                        "&sign=***, err: 500 Internal Server Error"});
  ExpectOutcome("jd", h.Verify("jd", "ticket=jd-ticket"),
                {.Err = "post failed, url: " + h.Fake().BaseUrl() +
                        "/jd/check, userPin: ***, error: 500 Internal Server Error"});
  // The log is searched for the request's own tokens as well as the configured keys, since the
  // masked error text alone says nothing about what was logged.
  for (const char* secret : {"dy-token", "dy-secret", "jd-ticket", "jd-key"}) {
    EXPECT_EQ(h.LogText().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace thirdparty::testkit
