// The samsang adapter against a fake token-information endpoint that re-checks the RSA-MD5
// token signature with the test's own OpenSSL call.
#include "internal/thirdparty/samsang/samsang.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "tests/support/test_keys.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::TestRSAKey;

// Differs from the platform id 1001, so a mix-up of the two in the URL or in the signed text fails
// the fake's check.
constexpr char kSamsungAppID[] = "S100";

// The text passes through fmt, so literal braces are doubled and {{fake}} comes out as {fake},
// while %d and %s stay for the adapter's template. The three apps share one app id and public key
// and differ in the private key: 1001 is usable, 1002 is no key at all, and 1004 is the same key
// in PKCS #8 form. 1003 is left out for the missing-entry case.
std::string Config() {
  const auto& k = TestRSAKey::Shared();
  return fmt::format(
      "userfrom:\n  samsang: 137\n"
      "samsang:\n  token_info_url: \"{{fake}}/tokeninfo?app=%d&token=%s&sign=%s\"\n  apps:\n"
      "    1001: {{app_id: {0}, pub_key: \"{1}\", pri_key: \"{2}\"}}\n"
      "    1002: {{app_id: {0}, pub_key: \"{1}\", pri_key: \"not a key\"}}\n"
      "    1004: {{app_id: {0}, pub_key: \"{1}\", pri_key: \"{3}\"}}\n",
      kSamsungAppID, k.pkixBase64, k.pkcs1Base64, k.pkcs8Base64);
}

// The channel's check: the signature of "appid=<app>&token=<raw token>" under the test key.
HttpReply TokenInfoFake(const HttpRequest& req) {
  // Parsing undoes the URL escaping, so the signature is checked against the token as the client
  // meant it.
  const auto q = utils::ParseQuery(req.query).values;
  auto first = [&](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second.front();
  };
  const std::string token = first("token");
  // A wrong method, application id or signature ends in 403, so the rows that expect a parsed
  // reply also prove the signature right.
  if (req.method != "GET" || first("app") != "1001" ||
      !testsupport::VerifyRSA(TestRSAKey::Shared().pkixDer, "MD5",
                              fmt::format("appid={}&token={}", kSamsungAppID, token),
                              utils::Base64Decode(first("sign")))) {
    return {.status = 403, .body = "bad sign"};
  }
  // From here the token's value picks the reply, which lets a test choose an outcome through its
  // query alone.
  if (token == "refused") return {.body = R"({"code":"5","msg":"m 100%","sign":"x"})"};
  // The code is a JSON number here, not the text "0"; the adapter must report a decoding error and
  // not accept it.
  if (token == "numeric") return {.body = R"({"code":0})"};
  // The outer reply is well formed, but the uid inside data is text, so the second decoding is the
  // one that fails.
  if (token == "baddata") return {.body = R"({"code":"0","data":"{\"uid\":\"123\"}"})"};
  if (token == "nouid") return {.body = R"({"code":"0","data":"{\"nickname\":\"n\"}"})"};
  if (token == "down") return {.status = 502, .body = "down"};
  return {.body = R"({"code":"0","data":"{\"uid\":123,\"nickname\":\"n\"}","sign":"not checked"})"};
}

class SamsangTest : public ::testing::Test {
 protected:
  // The route is a function, not a fixed reply, so it can verify whatever signature arrives.
  void SetUp() override {
    h.Fake().Route("GET", "/tokeninfo", TokenInfoFake);
    ASSERT_TRUE(h.Configure(Config()));
  }
  AdapterHarness h;
};

TEST_F(SamsangTest, SignedTokenRoute) {
  struct Case {
    std::string name;
    std::string query;
    std::uint32_t app = 1001;
    Want want;
    // False for rows that must fail before any request is made: a missing token, a missing entry
    // or a key that cannot sign.
    bool called = true;
  };
  // In the accepted row the token decodes to "a&b c+", which covers the characters that escaping
  // can get wrong. The refused message contains a percent sign, which must come back unchanged.
  const Case cases[] = {
      {.name = "accepted",
       .query = "is_newsx=1&token=a%26b+c%2B",
       .want =
           {.UserName = "samsung123", .OpenID = "123", .Sex = 1, .NickName = "n", .UserFrom = 0}},
      {.name = "no token",
       .query = "is_newsx=1",
       .want = {.Err = "param(token) is required", .Msg = ""},
       .called = false},
      {.name = "no entry",
       .query = "is_newsx=1&token=t",
       .app = 1003,
       .want = {.Err = "get samsang appinfo failed, appid: 1003"},
       .called = false},
      {.name = "unusable key",
       .query = "is_newsx=1&token=t",
       .app = 1002,
       .want = {.Err = "private key error"},
       .called = false},
      {.name = "PKCS #8 key where PKCS #1 is configured",
       .query = "is_newsx=1&token=t",
       .app = 1004,
       .want = {.Err = "x509: failed to parse PKCS #1 private key"},
       .called = false},
      {.name = "refused",
       .query = "is_newsx=1&token=refused",
       .want = {.Err = "m 100%", .Msg = RefusalMsg("5")}},
      {.name = "numeric code",
       .query = "is_newsx=1&token=numeric",
       .want = {.ErrHas = "unmarshal SamSungVerifyLoginStateResult error: ", .Msg = ""}},
      {.name = "uid as text",
       .query = "is_newsx=1&token=baddata",
       .want = {.ErrHas = "unmarshal SamSungVerifyLoginStateResultData error: "}},
      {.name = "no uid", .query = "is_newsx=1&token=nouid", .want = {.Err = "empty uid"}},
  };
  for (const auto& c : cases) {
    // Cleared per row, so the count below belongs to this login alone.
    h.Fake().ClearRequests();
    auto got = h.Verify("samsang", Request{.query = c.query, .appID = c.app});
    ExpectOutcome(c.name, got, c.want);
    EXPECT_EQ(h.Fake().RequestCount(), c.called ? 1u : 0u) << c.name;
  }
  // The token is signed raw and sent escaped.
  h.Fake().ClearRequests();
  // The fake sees decoded values, so the escaped form has to be checked on the raw target: &
  // becomes %26, the space becomes + and the plus sign becomes %2B.
  ASSERT_TRUE(h.Verify("samsang", Request{.query = "is_newsx=1&token=a%26b+c%2B", .appID = 1001}));
  const auto seen = h.Fake().Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].target.starts_with("/tokeninfo?app=1001&token=a%26b+c%2B&sign="))
      << seen[0].target;
}

// The 502 reply makes the call itself fail, and the error must show the URL without its query.
TEST_F(SamsangTest, CallFailureNamesTheTemplate) {
  auto got = h.Verify("samsang", Request{.query = "is_newsx=1&token=down", .appID = 1001});
  ASSERT_FALSE(got.has_value());
  const std::string err = got.error().err.message();
  // Matching ", error: " right after the path proves that the query was cut off, along with the
  // token in it.
  EXPECT_TRUE(err.starts_with("get failed, url: " + h.Fake().BaseUrl() + "/tokeninfo, error: "))
      << err;
  EXPECT_EQ(err.find("sign="), std::string::npos) << err;
}

// Any is_newsx value other than "1" lands here, even with a token present, as in the 01 row. Sex
// stays 0 on this route, where the token route sets 1, and an empty tokenMsg counts as missing.
TEST_F(SamsangTest, OlderRoute) {
  const std::string ids = "iapppayUserid=123&samGlobalID=G1&tokenMsg=t";
  struct Case {
    std::string name;
    std::string query;
    Want want;
  };
  const Case cases[] = {
      {"no is_newsx", ids, {.UserName = "samsung123", .OpenID = "123", .Sex = 0, .NickName = "G1"}},
      {"is_newsx true", "is_newsx=true&" + ids, {.UserName = "samsung123"}},
      {"is_newsx 01", "is_newsx=01&token=t&" + ids, {.UserName = "samsung123"}},
      {"no iapppayUserid",
       "samGlobalID=G1&tokenMsg=t",
       {.Err = "param(iapppayUserid) is required"}},
      {"no samGlobalID", "iapppayUserid=1&tokenMsg=t", {.Err = "param(samGlobalID) is required"}},
      {"no tokenMsg",
       "iapppayUserid=1&samGlobalID=G1&tokenMsg=",
       {.Err = "param(tokenMsg) is required"}},
  };
  for (const auto& c : cases) {
    auto got = h.Verify("samsang", Request{.query = c.query, .appID = 1001});
    ExpectOutcome(c.name, got, c.want);
  }
  // Checked once after the loop: the requests are not cleared in between, so zero covers the whole
  // table.
  EXPECT_EQ(h.Fake().RequestCount(), 0u);
}

// Config is called directly on a bare adapter, with the body of the section and without the
// channel name above it.
TEST(SamsangConfig, TemplateNeedsThreePlaceholders) {
  samsang::Samsang adapter;
  auto st = adapter.Config("token_info_url: \"https://h/t?token=%s&sign=%s\"\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "token_info_url: 2 placeholders, want 3");
  // The %d counts as a placeholder like %s, which makes three. The section has no apps and is
  // still accepted; a login would then fail at the lookup.
  EXPECT_TRUE(adapter.Config("token_info_url: \"https://h/%d/t?token=%s&sign=%s\"\n"));
}

}  // namespace
}  // namespace thirdparty::testkit
