/*
 * Covers the parts of the envelope that work without a key or a store: the per-request id, the
 * Params made from uri and value, and the masking of bodies for the log. The free functions are
 * called directly, with no Envelope object or HTTP request. Beyond the normal results, the cases
 * check what must not come through: parameters reserved for the server, and secrets in error texts
 * or logged bodies.
 */
#include "api/http/envelope.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/server/node_context.h"

namespace api::http {
namespace {

TEST(Envelope, SessionIDJoinsCounterAndSeconds) {
  EXPECT_EQ(SessionID(1, 1767225600), 11767225600ull);
  EXPECT_EQ(SessionID(42, 1767225600), 421767225600ull);
  // Does not fit in 64 bits: the counter alone.
  EXPECT_EQ(SessionID(123456789012ull, 1767225600), 123456789012ull);
  EXPECT_NE(SessionID(1, 1767225600), SessionID(2, 1767225600));
}

TEST(Envelope, ParseParamsCutsTheUriAndKeepsServerKeysOut) {
  server::NodeContext nc;
  nc.AppID = 1001;
  // Segments and cut uri can differ: leading spaces vanish from the first segment but stay in the
  // uri. An upper-case scheme is not cut at all.
  struct Case {
    const char* uri;
    std::vector<std::string> segments;
    const char* cut;
  } cases[] = {
      {"https://h/a/b", {"h", "a", "b"}, "h/a/b"},
      {"http://h/a/b", {"h", "a", "b"}, "h/a/b"},
      // One scheme only: what follows "https://" is kept as it stands.
      {"https://http://h/a", {"http:", "", "h", "a"}, "http://h/a"},
      {"HTTPS://h/a", {"HTTPS:", "", "h", "a"}, "HTTPS://h/a"},
      {"h/a/b", {"h", "a", "b"}, "h/a/b"},
      {"  h /a /b", {"h", "a ", "b"}, "  h /a /b"},
      {"h//x/", {"h", "", "x", ""}, "h//x/"},
      {"", {""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    ReqEnvelope req;
    req.Uri = c.uri;
    // The repeated type checks that both values are kept in order; the two names after it are
    // reserved and must be gone from the result.
    req.Value = "type=abc&type=def&wechat_code_verified=yes&original_username=x&password=p";
    auto body = std::make_shared<nlohmann::json>(nlohmann::json::object());
    auto p = parseParams(nc, req, body);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->uri, c.cut);
    EXPECT_EQ(p->params.URIParams, c.segments);
    EXPECT_EQ(p->params.RawParams.at("type"), (std::vector<std::string>{"abc", "def"}));
    EXPECT_FALSE(p->params.RawParams.contains("wechat_code_verified"));
    EXPECT_FALSE(p->params.RawParams.contains("original_username"));
    EXPECT_EQ(p->params.Get("password"), "p");
    EXPECT_EQ(p->params.NodeContext.AppID, 1001u);
    // Compares the pointers, so a copy of the map with equal content would fail.
    EXPECT_EQ(p->params.RawParamsMap, body);
  }
  ReqEnvelope bad;
  // "%zz" is no valid percent escape, so parsing fails; the error has to name the query without
  // showing its value.
  bad.Value = "type=x&%zz=secretvalue";
  auto p = parseParams(nc, bad, nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message().find("secretvalue"), std::string::npos) << p.error().message();
  EXPECT_EQ(p.error().message().rfind("bad params(", 0), 0u);
}

TEST(Envelope, RedactedBodyKeepsNoCredential) {
  // Keys in mixed case and an array inside logindata check that masking ignores case and reaches
  // nested objects.
  const auto body = nlohmann::json::parse(R"({
    "appid": 1001, "Password": "top-secret-1", "openiddata": "ABCDEFGHIJKLMNOPQRST",
    "value": "type=wx&code=code-secret-2&password=top-secret-3",
    "logindata": {"username": "u1", "password": "top-secret-4", "LOGIN_OPENID": "short",
                  "nested": [{"password": "top-secret-5", "tokenid": "tok-secret-6789"}]}})");
  const std::string text = RedactedBody(body);
  // "short" has under 9 characters and vanishes whole; "secret-6" lies in the hidden middle of the
  // tokenid, which keeps only "tok-" and "6789".
  for (const char* secret : {"top-secret", "code-secret", "EFGHIJKLMNOP", "short", "secret-6"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_NE(text.find("ABCD***QRST"), std::string::npos) << text;
  EXPECT_NE(text.find("type=wx"), std::string::npos) << text;
  EXPECT_NE(text.find("\"username\":\"u1\""), std::string::npos) << text;
  // A null body has nothing to mask and must still give printable text.
  EXPECT_EQ(RedactedBody(nullptr), "null");
}

}  // namespace
}  // namespace api::http
