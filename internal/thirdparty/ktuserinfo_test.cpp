// The dd and h5 adapters against fake user-info services that recompute X-KT-Signature
// from what they received.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

#include "internal/pkg/thirdparty/ktsign.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// std::toupper is undefined for a negative char, hence the cast to unsigned char before the call.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An absent key and an empty value both give "", so a fake whose request lacks a parameter signs a
// text with nothing in that place instead of dereferencing end().
std::string First(const utils::QueryValues& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second.front();
}

// all_of is true for an empty range, so without the first test a request with no nonce or
// timestamp header would pass as numeric.
bool Digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The inputs are given out of order on purpose: headers as AppKey, Timestamp, Nonce and the query
// with openId first. The expected text has both sorted by key, the header pairs run together
// without a separator, and the secret directly after the last value, so "openId=O" and "S" end as
// "openId=OS".
TEST(KTSign, TheDdExample) {
  KTRequest req;
  req.signPath = "/index.php";
  req.headers = {{"X-KT-AppKey", "K"}, {"X-KT-Timestamp", "T"}, {"X-KT-Nonce", "N"}};
  req.query = {{"openId", "O"}, {"accessToken", "A"}, {"action", "platform.userinfo"}};
  req.secret = "S";
  req.upperHex = true;
  const std::string text =
      "GETX-KT-AppKey:KX-KT-Nonce:NX-KT-Timestamp:T/index.php?"
      "accessToken=A&action=platform.userinfo&openId=OS";
  EXPECT_EQ(KTSignature(req), Upper(utils::Md5Sum(text)));
  // Only the case of the digest may change with this flag; the signed text stays the same.
  req.upperHex = false;
  EXPECT_EQ(KTSignature(req), utils::Md5Sum(text));
}

// dd: the service signs "/index.php" whatever the address, in upper-case hex.
HttpReply DdFake(const HttpRequest& req) {
  const auto q = utils::ParseQuery(req.query).values;
  const std::string nonce = req.Header("X-KT-Nonce"), ts = req.Header("X-KT-Timestamp");
  // The text is rebuilt from the parsed query, so it matches only if the adapter signed the same
  // values that its query decodes to. The secret follows the openId value with no separator.
  const std::string text = fmt::format(
      "GETX-KT-AppKey:{}X-KT-Nonce:{}X-KT-Timestamp:{}/index.php?accessToken={}&action={}&"
      "openId={}dd-secret",
      req.Header("X-KT-AppKey"), nonce, ts, First(q, "accessToken"), First(q, "action"),
      First(q, "openId"));
  // A request that fails the check gets a 403 whose body is not JSON, so no case that expects an
  // account can succeed with a wrong signature.
  if (req.method != "GET" || req.Header("X-KT-AppKey") != "dd-key" || !Digits(nonce) ||
      !Digits(ts) || req.Header("X-KT-Signature") != Upper(utils::Md5Sum(text))) {
    return {.status = 403, .body = "bad signature"};
  }
  const std::string token = First(q, "accessToken");
  // From here the token selects the reply. The percent sign has to come through to the error
  // unchanged, which the "refused" case checks as "d 100%".
  if (token == "refused") return {.body = R"({"errCode":3,"errDesc":"d 100%"})"};
  if (token == "html") return {.body = "<html>"};
  // A failure in another shape than the service's: no code to accept.
  if (token == "nocode") return {.body = R"({"msg":"token expired","data":{"nickName":"n"}})"};
  if (token == "nullcode") return {.body = R"({"code":null,"data":{"nickName":"n"}})"};
  // The code alone says success; the adapter must still fail on the missing data.openId.
  if (token == "nodata") return {.body = R"({"errCode":0})"};
  if (token == "emptyid") {
    return {.body = R"({"errCode":0,"data":{"openId":"","nickName":"","headImgUrl":"h","sex":1}})"};
  }
  if (token == "numnick") {
    return {.body =
                R"({"errCode":0,"data":{"openId":"O2","nickName":5,"headImgUrl":"h","sex":1}})"};
  }
  if (token == "noavatar") {
    return {.body = R"({"errCode":0,"data":{"openId":"O2","nickName":"","sex":1}})"};
  }
  if (token == "textsex") {
    return {.body =
                R"({"errCode":0,"data":{"openId":"O2","nickName":"","headImgUrl":"h","sex":"1"}})"};
  }
  if (token == "down") return {.status = 500, .body = "down"};
  // A token such as "sex5" puts its tail into the reply as a bare JSON number, here 5; any other
  // token gets 2. The accepted dd case expects that 2 to come out as Sex 0, while 0, 1 and 5 are
  // expected unchanged.
  const std::string sex = token.starts_with("sex") ? token.substr(3) : "2";
  return {.body = R"({"errCode":0,"data":{"openId":"O2","nickName":"","headImgUrl":"h","sex":)" +
                  sex + "}}"};
}

// h5: the configured path is signed, in lower-case hex; the nonce is an MD5.
HttpReply H5Fake(const HttpRequest& req) {
  const auto q = utils::ParseQuery(req.query).values;
  const std::string nonce = req.Header("X-KT-Nonce"), ts = req.Header("X-KT-Timestamp");
  const std::string text = fmt::format(
      "GETX-KT-AppId:{}X-KT-Nonce:{}X-KT-Timestamp:{}/api/user/info?accessToken={}&openId={}"
      "h5-secret",
      req.Header("X-KT-AppId"), nonce, ts, First(q, "accessToken"), First(q, "openId"));
  // The dd fake wants a nonce of digits; this one asks only for 32 characters, the length of an
  // MD5 in hex. The path is compared too, since it is part of the signed text.
  if (req.method != "GET" || req.path != "/api/user/info" || req.Header("X-KT-AppId") != "h5-app" ||
      nonce.size() != 32 || !Digits(ts) || req.Header("X-KT-Signature") != utils::Md5Sum(text)) {
    return {.status = 403, .body = "bad signature"};
  }
  const std::string token = First(q, "accessToken");
  if (token == "refused") return {.body = R"({"code":7,"msg":"m"})"};
  if (token == "nodata") return {.body = R"({"code":0})"};
  if (token == "nulldata") return {.body = R"({"code":0,"data":null})"};
  if (token == "html") return {.body = "<html>"};
  // A failure in another shape than the service's: no code to accept.
  if (token == "nocode") return {.body = R"({"msg":"token expired","data":{"nickName":"n"}})"};
  if (token == "nullcode") return {.body = R"({"code":null,"data":{"nickName":"n"}})"};
  if (token == "female") {
    return {.body =
                R"({"code":0,"data":{"openId":"X","nickName":"nn","sex":2,"headImgUrl":"hh"}})"};
  }
  // The open id "X" differs from the "O1" of the requests, so an account named from the reply
  // would show. Sex 0 here is expected as Sex 1, and the 2 of the "female" reply as Sex 0.
  return {.body = R"({"code":0,"data":{"openId":"X","nickName":"nn","sex":0,"headImgUrl":"hh"}})"};
}

// The harness puts the fake server's address in place of {fake}. dd takes a whole URL, while h5
// takes base and path apart, the path being signed. The userfrom entries exist although the
// accepted cases want UserFrom 0, so a value taken from them would be noticed.
constexpr char kConfig[] =
    "userfrom:\n  dd: 108\n  h5: 112\n"
    "dd:\n  userinfo_url: \"{fake}/dd/userinfo\"\n  key: dd-key\n  secret: dd-secret\n"
    "h5:\n  url: \"{fake}\"\n  path: /api/user/info\n  app_id: h5-app\n  secret: h5-secret\n";

// Each test gets its own harness with both routes and the configuration in place. A failed ASSERT
// in SetUp keeps the test body from running against a half-prepared harness.
class KTUserInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Fake().Route("GET", "/dd/userinfo", DdFake);
    h.Fake().Route("GET", "/api/user/info", H5Fake);
    ASSERT_TRUE(h.Configure(kConfig));
  }
  AdapterHarness h;
};

// The key picks the adapter and the query is what the player's request carries; dd reads openid
// and token, h5 reads openId and accessToken.
struct KTCase {
  std::string name;
  std::string key;
  std::string query;
  Want want;
};

TEST_F(KTUserInfoTest, Replies) {
  // The two names have different sources: dd hashes the id in the reply (O2, though the request
  // says O1), h5 hashes the id in the request.
  const std::string dd2 = "dd" + utils::Md5Sum("O2");
  const std::string h5 = "h5" + utils::Md5Sum("O1");
  const KTCase cases[] = {
      {"reply's open id names the account",
       "dd",
       "openid=O1&token=t",
       {.UserName = dd2,
        .OpenID = "O2",
        .Sex = 0,
        .AvatarURL = "h",
        .NickName = dd2,
        .UserFrom = 0}},
      {"sex 1", "dd", "openid=O1&token=sex1", {.Sex = 1}},
      {"sex 0", "dd", "openid=O1&token=sex0", {.Sex = 0}},
      {"sex 5 passes", "dd", "openid=O1&token=sex5", {.Sex = 5}},
      {"refused", "dd", "openid=O1&token=refused", {.Err = "d 100%", .Msg = ""}},
      {"not JSON",
       "dd",
       "openid=O1&token=html",
       {.Err = "parse errcode failed, error: invalid JSON"}},
      {"no data",
       "dd",
       "openid=O1&token=nodata",
       {.Err = "parse openId error: data.openId: missing"}},
      {"empty open id", "dd", "openid=O1&token=emptyid", {.Err = "empty openId"}},
      {"nickname a number",
       "dd",
       "openid=O1&token=numnick",
       {.Err = "parse nickname error: data.nickName: not a text"}},
      {"no avatar",
       "dd",
       "openid=O1&token=noavatar",
       {.Err = "parse avatarurl error: data.headImgUrl: missing"}},
      {"sex a text",
       "dd",
       "openid=O1&token=textsex",
       {.Err = "parse sex error: data.sex: not an integer"}},
      {"no openid", "dd", "token=t", {.Err = "param(openid) is required"}},
      {"no token", "dd", "openid=O1", {.Err = "param(token) is required"}},
      {"accepted",
       "h5",
       "openId=O1&accessToken=t",
       {.UserName = h5,
        .OpenID = "",
        .Sex = 1,
        .AvatarURL = "hh",
        .NickName = "nn",
        .UserFrom = 0}},
      {"sex 2", "h5", "openId=O1&accessToken=female", {.Sex = 0}},
      {"refused",
       "h5",
       "openId=O1&accessToken=refused",
       {.Err = "get h5userinfo failed, code: 7, msg: m", .Msg = RefusalMsg(7)}},
      {"no data",
       "h5",
       "openId=O1&accessToken=nodata",
       {.Err = "get h5userinfo failed, empty data", .Msg = ""}},
      {"null data",
       "h5",
       "openId=O1&accessToken=nulldata",
       {.Err = "get h5userinfo failed, empty data"}},
      {"not JSON", "h5", "openId=O1&accessToken=html", {.ErrHas = "unmarshal error: "}},
      {"no code", "h5", "openId=O1&accessToken=nocode",
       {.Err = "unmarshal error: code: missing", .Msg = ""}},
      {"null code", "h5", "openId=O1&accessToken=nullcode",
       {.Err = "unmarshal error: code: missing", .Msg = ""}},
      {"no openId", "h5", "accessToken=t", {.Err = "param(openId) is required"}},
      {"no accessToken", "h5", "openId=O1", {.Err = "param(accessToken) is required"}},
  };
  for (const auto& c : cases) {
    auto got = h.Verify(c.key, c.query);
    // The key goes into the label because names such as "refused" and "no data" occur for both
    // channels.
    ExpectOutcome(c.key + ": " + c.name, got, c.want);
  }
}

// Two things are checked at once. Success means that the fake's signature over the decoded values
// agreed, and the target shows the escaping on the wire: the token a%26b%3D is signed as "a&b="
// but sent escaped again.
TEST_F(KTUserInfoTest, ValuesEscapedOnTheWireSignedRaw) {
  for (const auto& [key, query, target] :
       {std::tuple{"dd", "openid=O+1&token=a%26b%3D",
                   "/dd/userinfo?accessToken=a%26b%3D&action=platform.userinfo&openId=O+1"},
        std::tuple{"h5", "openId=O%261&accessToken=a%26b+c",
                   "/api/user/info?accessToken=a%26b+c&openId=O%261"}}) {
    // The record is emptied for each round, so that the single request seen below belongs to this
    // call.
    h.Fake().ClearRequests();
    auto got = h.Verify(key, query);
    ASSERT_TRUE(got.has_value()) << key << ": " << got.error().err.message();
    const auto seen = h.Fake().Requests();
    ASSERT_EQ(seen.size(), 1u) << key;
    EXPECT_EQ(seen[0].target, target) << key;
  }
}

// The URL and the application's identity must appear in the error for diagnosis, while the token,
// the secrets and the signature must not.
TEST_F(KTUserInfoTest, CallFailureShowsNoCredentials) {
  // This takes the place of the signing fake set up by the fixture, so the call fails whatever the
  // signature.
  h.Fake().Route("GET", "/api/user/info", HttpReply{.status = 500, .body = "down"});
  for (const auto& [key, query, url, identity] :
       {std::tuple{"dd", "openid=O1&token=tok-secret", "/dd/userinfo", "X-KT-AppKey:dd-key "},
        std::tuple{"h5", "openId=O1&accessToken=tok-secret", "/api/user/info",
                   "X-KT-AppId:h5-app "}}) {
    h.Fake().Route("GET", "/dd/userinfo", HttpReply{.status = 500, .body = "down"});
    auto got = h.Verify(key, query);
    ASSERT_FALSE(got.has_value()) << key;
    const std::string err = got.error().err.message();
    EXPECT_TRUE(err.starts_with(
        fmt::format("get failed, url: {}{}, header: map[", h.Fake().BaseUrl(), url)))
        << err;
    // The space that ends the identity belongs to the check: the header value must be printed
    // whole and be followed by another entry.
    EXPECT_NE(err.find(identity), std::string::npos) << err;
    EXPECT_NE(err.find("X-KT-Signature:***"), std::string::npos) << err;
    EXPECT_EQ(err.find("tok-secret"), std::string::npos) << err;
    // The shorter search also covers dd-secret and h5-secret, which share this ending.
    EXPECT_EQ(err.find("-secret"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace thirdparty::testkit
