// The oppo and oppomini adapters against fakes that recompute every signature from what they
// received.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/digests.h"
#include "internal/thirdparty/testkit/md5.h"
#include "internal/thirdparty/testkit/minigame.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"
#include "utils/strings.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// The odd 789 milliseconds tell the two adapters apart: oppo sends whole seconds times 1000,
// oppomini the full value.
constexpr std::int64_t kNowMs = 1700000000789;
constexpr std::int64_t kNow = kNowMs / 1000;

// Returns the first value of a key, or an empty text when it is missing, so an absent parameter
// fails a comparison and does not crash the fake.
std::string One(const utils::QueryValues& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second.front();
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The "param" header split into its fields, values as written.
std::map<std::string, std::string> BaseFields(std::string_view base) {
  // Values are kept escaped, because the fake compares oauthToken with its own escaped form of the
  // query's token. A piece without "=" is skipped, which also covers an empty one, and a repeated
  // name keeps its last value.
  std::map<std::string, std::string> out;
  while (!base.empty()) {
    const std::size_t amp = base.find('&');
    const std::string_view pair = base.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) out[std::string(pair.substr(0, eq))] = pair.substr(eq + 1);
    // Needed to end the loop: with no "&" left amp is npos, and amp + 1 would wrap round to 0 and
    // remove nothing.
    if (amp == std::string_view::npos) break;
    base.remove_prefix(amp + 1);
  }
  return out;
}

// Plays the oppo endpoint. It recomputes the signature over the param header as received, checks
// the fields inside it and answers 403 if anything differs, so an accepted login proves the whole
// request was well formed.
HttpReply Oppo(const HttpRequest& req) {
  const std::string base = req.Header("param");
  // Not const, because operator[] adds an empty value for a missing field, which then fails its
  // comparison.
  auto f = BaseFields(base);
  const auto q = utils::ParseQuery(req.query).values;
  // A nonce that is missing or no number becomes -1, which lies outside the accepted range.
  const std::int64_t nonce = utils::Atoi64(f["oauthNonce"], -1);
  const bool ok =
      base.ends_with("&") && f["oauthConsumerKey"] == "op-key" &&
      f["oauthSignatureMethod"] == "HMAC-SHA1" && f["oauthVersion"] == "1.0" &&
      f["oauthTimestamp"] == std::to_string(kNow * 1000) && nonce >= kNow && nonce <= kNow + 8 &&
      req.Header("oauthsignature") == PercentEncode(B64(HmacSha1("op-secret&", base))) &&
      // The token travels escaped once, in the query and in the signed text.
      PercentEncode(One(q, "token")) == f["oauthToken"] && !One(q, "fileId").empty();
  if (!ok) return {.status = 403, .body = "bad signature"};
  const std::string ssoid = One(q, "fileId");
  // The ssoid picks the reply, so a case chooses its outcome through its query. "numeric" sends
  // the code as a JSON number, which the adapter must reject; an ssoid not listed here gets an
  // accepted reply with an empty user name.
  if (ssoid == "refused") return {.body = R"({"resultCode":"1001"})"};
  if (ssoid == "numeric") return {.body = R"({"resultCode":200})"};
  if (ssoid == "named") return {.body = R"({"resultCode":"200","userName":"nm"})"};
  return {.body = R"({"resultCode":"200","userName":""})"};
}

// Plays the oppomini endpoint. Unlike oppo there is no signed header: the signature is an
// upper-case MD5 in the query, and key and secret are part of the signed text although the fake
// does not look for them in the request.
HttpReply OppoMini(const HttpRequest& req) {
  const auto q = utils::ParseQuery(req.query).values;
  // Uses the decoded query values, so a token "a&b" has to be signed with its plain "&", not as
  // "a%26b".
  const std::string base =
      fmt::format("appKey=om-key&appSecret=om-secret&pkgName={}&timeStamp={}&token={}",
                  One(q, "pkgName"), One(q, "timeStamp"), One(q, "token"));
  if (req.Header("Content-Type") != "application/json" || One(q, "pkgName") != "com.x" ||
      One(q, "version") != "1.0.0" || One(q, "timeStamp") != std::to_string(kNowMs) ||
      One(q, "sign") != Upper(Md5Hex(base))) {
    return {.status = 403, .body = "bad sign"};
  }
  // The token picks the reply. "numsex" has sex as a number and "textsex" as a text that is no
  // number; the first must fail to decode, while the second is accepted as 0.
  const std::string token = One(q, "token");
  if (token == "refused") return {.body = R"({"errCode":500,"errMsg":"m"})"};
  if (token == "numsex") return {.body = R"({"errCode":200,"userInfo":{"userName":"u","sex":2}})"};
  if (token == "noinfo") return {.body = R"({"errCode":200})"};
  if (token == "textsex") return {.body = R"({"errCode":200,"userInfo":{"userName":"u","sex":"x"}})"};
  if (token == "noname") return {.body = R"({"errCode":200,"userInfo":{"userId":"i"}})"};
  return {.body =
              R"({"errCode":200,"userInfo":{"userId":"i","userName":"u","avatar":"av","sex":"2"}})"};
}

// Both adapters know application 7 and no other, so the cases that ask for 8 meet the
// missing-entry error.
constexpr char kConfig[] =
    "userfrom:\n  oppo: 131\n  oppomini: 132\n"
    "oppo:\n  user_info_url: \"{fake}/oppo/user\"\n  pub_key: pk\n"
    "  apps:\n    7: {id: i7, key: op-key, secret: op-secret}\n"
    "oppomini:\n  userinfo_url: \"{fake}/oppomini/user\"\n"
    "  apps:\n    7: {pkg_name: com.x, key: om-key, secret: om-secret}\n";

class OppoTest : public ::testing::Test {
 protected:
  // Pins the clock to kNowMs, since both fakes compare the time fields exactly, and installs the
  // checking endpoints. A test may replace these routes afterwards.
  void SetUp() override {
    SetWallClockForTest(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)));
    h.Fake().Route("GET", "/oppo/user", Oppo);
    h.Fake().Route("GET", "/oppomini/user", OppoMini);
    ASSERT_TRUE(h.Configure(kConfig));
  }
  // Clears the pinned time so that it does not leak into later tests.
  void TearDown() override { SetWallClockForTest({}); }

  AdapterHarness h;
};

// Sends both adapters through one table; each row names its adapter and selects the fake's answer
// by the ssoid or token in its query.
TEST_F(OppoTest, RepliesAndRefusals) {
  struct Case {
    std::string name;
    std::string key;
    std::string query;
    std::uint32_t app = 7;
    Want want;
  };
  // The query is decoded before the adapter sees it: "a+b%2Bc" becomes "a b+c", and restoring the
  // plus gives "a+b+c". The slash rows show that the single byte before "/" decides: "%C3%A9/b" is
  // refused because 0xA9 is no ASCII letter or digit. The oppo refusal has three spaces because
  // message, output and name are empty. An oppomini reply without userInfo and one without a user
  // name end in different errors.
  const Case cases[] = {
      {"oppo accepted", "oppo", "token=t1&ssoid=s1", 7,
       {.UserName = "oppos1", .OpenID = "s1", .Sex = 1, .NickName = "oppos1", .UserFrom = 0,
        .AfterLogin = false}},
      {"oppo reply's user name", "oppo", "token=t1&ssoid=named", 7, {.NickName = "nm"}},
      {"oppo hyphen passes", "oppo", "token=t1&ssoid=a-b", 7, {.UserName = "oppoa-b"}},
      {"oppo letter before a slash passes", "oppo", "token=t1&ssoid=a/b", 7,
       {.UserName = "oppoa/b"}},
      {"oppo hyphen and slash refused", "oppo", "token=t1&ssoid=a-/b", 7,
       {.Err = "param(ssoid) is illegal: a-/b", .Msg = ""}},
      // Bytes that are no ASCII letter or digit, whether or not they form UTF-8.
      {"oppo accented letter and slash refused", "oppo", "token=t1&ssoid=%C3%A9/b", 7,
       {.Err = "param(ssoid) is illegal: \xc3\xa9/b", .Msg = ""}},
      {"oppo stray byte and slash refused", "oppo", "token=t1&ssoid=a%FF/b", 7,
       {.Err = "param(ssoid) is illegal: a\xff/b", .Msg = ""}},
      {"oppo space in the token", "oppo", "token=a+b%2Bc&ssoid=s1", 7, {.UserName = "oppos1"}},
      {"oppo refused", "oppo", "token=t1&ssoid=refused", 7,
       {.Err = "verify session error: {1001   }", .Msg = RefusalMsg("1001")}},
      {"oppo numeric code", "oppo", "token=t1&ssoid=numeric", 7,
       {.ErrHas = "unmarshal error: ", .Msg = ""}},
      {"oppo unknown application", "oppo", "token=t1&ssoid=s1", 8,
       {.Err = "get oppo appinfo failed, appid: 8"}},
      {"oppo no token", "oppo", "ssoid=s1", 7, {.Err = "param(token) is required"}},
      {"oppo no ssoid", "oppo", "token=t1", 7, {.Err = "param(ssoid) is rquired"}},
      {"oppomini accepted, sex text 2", "oppomini", "token=t1", 7,
       {.UserName = "u", .OpenID = "i", .Sex = 2, .AvatarURL = "av", .NickName = "u",
        .UserFrom = 0, .AfterLogin = false}},
      {"oppomini \"&\" in the token", "oppomini", "token=a%26b", 7, {.UserName = "u"}},
      {"oppomini sex no number", "oppomini", "token=textsex", 7, {.Sex = 0}},
      {"oppomini numeric sex", "oppomini", "token=numsex", 7,
       {.ErrHas = "unmarshal failed, rsp: {\"errCode\":200", .Msg = ""}},
      {"oppomini no userInfo", "oppomini", "token=noinfo", 7,
       {.Err = "get userinfo error: empty userInfo", .Msg = ""}},
      {"oppomini empty user name", "oppomini", "token=noname", 7,
       {.Err = "empty account name", .Msg = ""}},
      {"oppomini refused", "oppomini", "token=refused", 7,
       {.Err = "get userinfo error: m", .Msg = RefusalMsg(500)}},
      {"oppomini unknown application", "oppomini", "token=t1", 8,
       {.Err = "get oppomini appinfo failed, appid: 8"}},
      {"oppomini no token", "oppomini", "", 7, {.Err = "param(token) is required"}},
  };
  for (const auto& c : cases) {
    h.Fake().ClearRequests();
    auto got = h.Verify(c.key, {.query = c.query, .appID = c.app});
    ExpectOutcome(c.key + ": " + c.name, got, c.want);
    // Errors that begin with "param(" concern the client's input, so they must come before any
    // request is sent.
    if (c.want.Err && c.want.Err->starts_with("param(")) {
      EXPECT_EQ(h.Fake().RequestCount(), 0u) << c.name;
    }
  }
}

// Checks the exact bytes on the wire, the nonce's range over repeated logins, and the refusal
// without pub_key.
TEST_F(OppoTest, WireForms) {
  // A space of the token comes back as "+", escaped once in the query and the signed text.
  ASSERT_TRUE(h.Verify("oppo", {.query = "token=a+b&ssoid=s%261", .appID = 7}).has_value());
  auto seen = h.Fake().Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The ssoid "s%261" arrives as "s&1" and is escaped again on the way out. The token shows
  // "a%2Bb"; escaping it twice would have given "a%252Bb".
  EXPECT_EQ(seen[0].query, "fileId=s%261&token=a%2Bb");
  EXPECT_NE(seen[0].Header("param").find("&oauthToken=a%2Bb&"), std::string::npos);

  // The nonce stays within 8 seconds of the time (the fake refuses any other).
  for (int i = 0; i < 20; ++i) {
    // The offset is random among nine values, so one login proves little; twenty make a value
    // outside the range likely to show. The pinned clock keeps the fake's limits fixed meanwhile.
    ASSERT_TRUE(h.Verify("oppo", {.query = "token=t&ssoid=s1", .appID = 7}).has_value()) << i;
  }

  // Without pub_key the adapter refuses before any call.
  ASSERT_TRUE(h.Configure("oppo:\n  user_info_url: \"{fake}/oppo/user\"\n"
                          "  apps:\n    7: {id: i7, key: op-key, secret: op-secret}\n"));
  // The logins above left their requests behind; without this the count of 0 below would fail.
  h.Fake().ClearRequests();
  ExpectOutcome("no pub_key", h.Verify("oppo", {.query = "token=t&ssoid=s1", .appID = 7}),
                {.Err = "get oppo config failed"});
  EXPECT_EQ(h.Fake().RequestCount(), 0u);
}

// Makes both endpoints fail after the request has been sent, then checks what the errors and the
// log reveal.
TEST_F(OppoTest, FailedCallsShowNoCredentials) {
  // Replaces the checking fakes from SetUp, so the signatures play no part here.
  h.Fake().Route("GET", "/oppo/user", HttpReply{.status = 500, .body = "down"});
  h.Fake().Route("GET", "/oppomini/user", HttpReply{.status = 500, .body = "down"});
  // Compares the whole error text: the URL stops at its path, so neither the ssoid nor the token
  // can be in it.
  ExpectOutcome("oppo", h.Verify("oppo", {.query = "token=op-token&ssoid=s1", .appID = 7}),
                {.Err = "get failed, url: " + h.Fake().BaseUrl() +
                        "/oppo/user, error: 500 Internal Server Error"});
  // Leaves just the oppomini login's lines for the search below.
  h.ClearLog();
  ExpectOutcome("oppomini", h.Verify("oppomini", {.query = "token=om-token", .appID = 7}),
                {.Err = "500 Internal Server Error", .Msg = ""});
  const std::string log = h.LogText();
  // The oppomini error itself names no URL, so the log has to show which address failed. Finding
  // it also proves the log is not empty, without which the search for credentials would pass
  // trivially.
  EXPECT_NE(log.find(h.Fake().BaseUrl() + "/oppomini/user"), std::string::npos) << log;
  for (const char* secret : {"op-token", "om-token", "op-secret", "om-secret", "om-key"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace thirdparty::testkit
