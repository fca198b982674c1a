// The baidu and baidunet adapters against fake login-state APIs that check the request's
// MD5 signature and sign their replies the same way.
#include <gtest/gtest.h>

#include <cctype>

#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/md5.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// Application 1001 is the single one configured, which leaves 1002 for the missing-application
// test. {fake} becomes the fake server's base address. The accepted cases expect UserFrom 0
// despite 103 and 104 here, because these two adapters do not fill that field.
constexpr char kConfig[] =
    "userfrom:\n  baidu: 103\n  baidunet: 104\n"
    "baidu:\n  baidu_login_state_url: {fake}/baidu/state\n"
    "  apps:\n    1001: {id: bd1, key: bk, secret: bd-secret}\n"
    "baidunet:\n  baidunet_login_state_url: {fake}/bdn/state\n"
    "  apps:\n    1001: {id: bn1, key: nk, secret: bn-secret}\n";

std::string Upper(std::string s) {
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Json(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Quotes and backslashes are the characters escaped, which is enough for the short printable
    // texts the fake puts in its replies.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A reply of the login-state API for the token it received. `net` selects baidunet's form:
// base64 content (unpadded, query-escaped) and a ResultMsg.
HttpReply StateFake(const HttpRequest& req, bool net) {
  // baidunet sends its parameters in the query string and baidu in the form body; from here on
  // both are checked alike.
  const auto q = utils::ParseQuery(net ? req.query : req.body).values;
  auto first = [&](const char* k) {
    auto it = q.find(k);
    // An absent parameter reads as empty, so it fails the comparisons below instead of
    // dereferencing end().
    return it == q.end() ? std::string() : it->second.front();
  };
  const std::string id = net ? "bn1" : "bd1", secret = net ? "bn-secret" : "bd-secret";
  const std::string token = first("AccessToken");
  // Exactly three parameters may arrive, and for token t the baidu signature must be the MD5 of
  // bd1tbd-secret. An accepted login therefore also proves that the adapter signed and escaped its
  // request correctly.
  if (req.method != (net ? "GET" : "POST") || q.size() != 3 || first("AppID") != id ||
      first("Sign") != Md5Hex(id + token + secret)) {
    return {.status = 403, .body = "bad sign"};
  }
  std::string code = "1", msg = "ok";
  // The baidu form is escaped JSON holding UID 9. The baidunet form contains an escaped plus sign,
  // so the adapter has to unescape it before the base64 step.
  std::string content = net ? "eyJVSUQiOiI5IiwibiI6In5%2BPj8ifQ" : "%7B%22UID%22%3A%229%22%7D";
  if (token == "code0") code = "0";
  // The comma operator keeps both assignments under the if.
  if (token == "code2") code = "2", msg = "busy 100% now";
  if (token == "emptyuid") content = net ? "eyJVSUQiOiIifQ" : "%7B%22UID%22%3A%22%22%7D";
  if (token == "badcontent") content = "%zz";
  // Signed after code and content have been altered, so code0, code2, emptyuid and badcontent
  // carry a matching signature and are refused for their code or content. The next two lines then
  // spoil the signature itself.
  std::string sign = Md5Hex(id + code + content + secret);
  if (token == "badsign") sign = Md5Hex("other");
  if (token == "upper") sign = Upper(sign);
  std::string body =
      "{\"ResultCode\":" + Json(code) + ",\"Sign\":" + Json(sign) + ",\"Content\":" + Json(content);
  // The object is still open here, so baidunet's extra fields can be appended; the closing brace
  // is added on return.
  if (net) body += ",\"AppID\":\"x\",\"ResultMsg\":" + Json(msg);
  return {.body = body + "}"};
}

class BaiduTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Fake().Route("POST", "/baidu/state",
                   [](const HttpRequest& r) { return StateFake(r, false); });
    h.Fake().Route("GET", "/bdn/state", [](const HttpRequest& r) { return StateFake(r, true); });
    // A fatal failure in SetUp keeps the test body from running against adapters that were not
    // configured.
    ASSERT_TRUE(h.Configure(kConfig));
  }
  AdapterHarness h;
};

TEST_F(BaiduTest, SignedLoginState) {
  const std::string baiduShown = "sign mismatching, params: AccessToken=***&AppID=bd1&Sign=***";
  const std::string netShown = "sign mismatching, params: AccessToken=***&AppID=bn1&Sign=***";
  struct Case {
    std::string name, key, query;
    Want want;
  };
  // Codes 0 and 2 part the channels: baidu reports them as a sign mismatch, while baidunet hands
  // on the server's ResultMsg, percent sign included. The query a%26b means the token a&b, which
  // the adapter must escape again, or the ampersand would split it into a further parameter.
  const Case cases[] = {
      {"baidu accepted",
       "baidu",
       "access_token=a%26b",
       {.UserName = "baidu9", .OpenID = "9", .Sex = 1, .UserFrom = 0}},
      {"baidu bad sign", "baidu", "access_token=badsign", {.Err = baiduShown, .Msg = ""}},
      {"baidu upper-case sign", "baidu", "access_token=upper", {.Err = baiduShown}},
      {"baidu code 0 with a good sign", "baidu", "access_token=code0", {.Err = baiduShown}},
      {"baidu code 2", "baidu", "access_token=code2", {.Err = baiduShown, .Msg = ""}},
      {"baidu empty uid", "baidu", "access_token=emptyuid", {.Err = "empty uid"}},
      {"baidu badly escaped content",
       "baidu",
       "access_token=badcontent",
       {.ErrHas = "unmarshal BaiduVerifyLoginStatusResultContent error: "}},
      {"baidu no token", "baidu", "token=t", {.Err = "param(access_token) is required"}},
      {"baidunet accepted",
       "baidunet",
       "access_token=a%26b",
       {.UserName = "bdn9", .OpenID = "9", .Sex = 1, .UserFrom = 0}},
      {"baidunet bad sign", "baidunet", "access_token=badsign", {.Err = netShown, .Msg = ""}},
      {"baidunet upper-case sign", "baidunet", "access_token=upper", {.Err = netShown}},
      {"baidunet code 0", "baidunet", "access_token=code0", {.Err = "ok", .Msg = RefusalMsg("0")}},
      {"baidunet code 2",
       "baidunet",
       "access_token=code2",
       {.Err = "busy 100% now", .Msg = RefusalMsg("2")}},
      {"baidunet empty uid", "baidunet", "access_token=emptyuid", {.Err = "empty uid"}},
      {"baidunet badly escaped content",
       "baidunet",
       "access_token=badcontent",
       {.ErrHas = "unmarshal VerifyLoginStateResultContent error: "}},
      {"baidunet no token", "baidunet", "", {.Err = "param(access_token) is required"}},
  };
  for (const auto& c : cases) {
    ExpectOutcome(c.name, h.Verify(c.key, Request{.query = c.query, .appID = 1001}), c.want);
  }
}

TEST_F(BaiduTest, NicknamesAreRandomPerLogin) {
  for (const auto& [key, size] : {std::pair{"baidu", 16u}, std::pair{"baidunet", 20u}}) {
    auto a = h.Verify(key, Request{.query = "access_token=t", .appID = 1001});
    auto b = h.Verify(key, Request{.query = "access_token=t", .appID = 1001});
    // Stops before a refused login is dereferenced below.
    ASSERT_TRUE(a && b) << key;
    EXPECT_EQ(a->NickName.size(), size) << key;
    EXPECT_NE(a->NickName, b->NickName) << key;
    // The nickname changes from login to login, but the account name must stay the same for one
    // user.
    EXPECT_EQ(a->UserName, b->UserName) << key;
  }
}

TEST_F(BaiduTest, MissingApplicationAndFailedCalls) {
  for (const char* key : {"baidu", "baidunet"}) {
    // Cleared per channel, so the count below belongs to this login alone. An unknown application
    // must be refused before any request goes out.
    h.Fake().ClearRequests();
    ExpectOutcome(key, h.Verify(key, Request{.query = "access_token=t", .appID = 1002}),
                  {.Err = std::string("get ") + key + " appinfo failed, appid: 1002"});
    EXPECT_EQ(h.Fake().RequestCount(), 0u) << key;
  }
  // With the routes gone both calls fail, which brings out the messages that quote the URL and the
  // masked parameters.
  h.Fake().ClearRoutes();
  auto post = h.Verify("baidu", Request{.query = "access_token=bd-tok", .appID = 1001});
  ExpectOutcome("baidu down", post,
                {.ErrHas = "post failed, url: " + h.Fake().BaseUrl() +
                           "/baidu/state, params: AccessToken=***&AppID=bd1&Sign=***, error: "});
  auto get = h.Verify("baidunet", Request{.query = "access_token=bd-tok", .appID = 1001});
  ExpectOutcome("baidunet down", get,
                {.ErrHas = "get failed, url: " + h.Fake().BaseUrl() +
                           "/bdn/state, params: AccessToken=***&AppID=bn1&Sign=***, error: "});
  // The token bd-tok is used just in these two failing logins, so finding it in the log would mean
  // a failure path wrote it unmasked.
  EXPECT_EQ(h.LogText().find("bd-tok"), std::string::npos);
}

}  // namespace
}  // namespace thirdparty::testkit
