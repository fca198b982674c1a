// The vodidavi adapter with an in-process phone-number service, and the cloud GetMobile
// client against a loopback HTTPS fake that re-checks every request's signature.
#include "internal/thirdparty/vodidavi/vodidavi.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <mutex>

#include "internal/env/redis/await.h"
#include "internal/pkg/cloudsign/cloudsign.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

using env::redis::Await;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using vodidavi::VodIdavi;

// Sixty-four digits decode to 32 bytes, the key length Config accepts.
const std::string kKeyHex(64, 'a');
constexpr char kSecret[] = "vd-cloud-secret";
constexpr char kPhone[] = "13800000000";

// The phone-number service as a table: token -> number or error text.
class TableSDK : public vodidavi::SDK {
 public:
  // Errors are looked up before numbers, and an unknown token gives the same empty string as the
  // "blank" entry. The lock is never held across a suspension, since the body awaits nothing.
  boost::asio::awaitable<runtime::Result<std::string>> GetMobile(std::string token) override {
    std::lock_guard lock(mu);
    ++calls;
    if (auto it = errors.find(token); it != errors.end()) co_return runtime::Fail(it->second);
    auto it = phones.find(token);
    co_return it == phones.end() ? std::string() : it->second;
  }
  // Guards the lookups and the counter inside GetMobile. The tests fill the maps and read calls
  // without it, which is sound only while no login is running.
  std::mutex mu;
  std::map<std::string, std::string> phones, errors;
  int calls = 0;
};

// Swaps the table into the registered adapter and returns it so a test can read its counter. Call
// it after Configure, because Config puts its own cloud client into the same member.
std::shared_ptr<TableSDK> InstallSDK() {
  auto sdk = std::make_shared<TableSDK>();
  sdk->phones = {{"t1", kPhone}, {"t2", "13900000001"}, {"blank", ""}};
  sdk->errors = {{"bad", "isv.INVALID: token expired, request_id=r9"}};
  auto w = Get(vodidavi::kKey);
  std::dynamic_pointer_cast<VodIdavi>(w->adapter())->SetSDK(sdk);
  return sdk;
}

// Turns "0" into "1" and any other digit into "0", so the text changes but stays hexadecimal and
// the failure comes from authentication, not from decoding. The position must lie inside the text.
std::string Flip(std::string hex, std::size_t at) {
  hex[at] = hex[at] == '0' ? '1' : '0';
  return hex;
}

std::string Upper(std::string s) {
  // The cast to unsigned char matters: std::toupper is undefined for negative values other than
  // EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The first login yields a sealed openid, and the cases then send it back whole, altered or cut.
TEST(VodIdavi, SealedNumberStandsForTheToken) {
  AdapterHarness h;
  ASSERT_TRUE(h.Configure("userfrom:\n  vodidavi: 150\nvodidavi:\n  aes_key_32B_hex: " + kKeyHex +
                          "\n"));
  // The section names no endpoint, so Config made a client for the public service; the table takes
  // its place and no call leaves the process.
  auto sdk = InstallSDK();
  auto first = h.Verify("vodidavi", "access_token=t1");
  ASSERT_TRUE(first.has_value()) << first.error().err.message();
  EXPECT_EQ(first->UserName, kPhone);
  const std::string sealed = first->OpenID;
  // nonce, the 11 digits and the tag, in lower-case hexadecimal.
  EXPECT_EQ(sealed.size(), 2u * (12 + 11 + 16));
  EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sdk->calls, 1);
  // Each sealing draws a fresh nonce.
  auto again = h.Verify("vodidavi", "access_token=t1");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->OpenID, sealed);

  struct Case {
    std::string name;
    std::string query;
    Want want;
  };
  // The sealed text has 78 digits: 0 to 23 are the nonce, 24 to 45 the number and 46 to 77 the
  // tag, so position 30 falls in the ciphertext and the last digit in the tag. "abcd" is valid
  // hexadecimal but decodes to two bytes, fewer than nonce and tag need. In the case with both
  // parameters, t2 stands for another number, so kPhone shows that the openid was used.
  const Case cases[] = {
      {"sealed text sent back", "openid=" + sealed, {.UserName = kPhone, .OpenID = sealed}},
      {"upper-case hexadecimal",
       "openid=" + Upper(sealed),
       {.UserName = kPhone, .OpenID = Upper(sealed)}},
      {"openid wins over a token",
       "openid=" + sealed + "&access_token=t2",
       {.UserName = kPhone}},
      {"one digit changed in the ciphertext",
       "openid=" + Flip(sealed, 30),
       {.Err = "message authentication failed", .Msg = ""}},
      {"one digit changed in the tag",
       "openid=" + Flip(sealed, sealed.size() - 1),
       {.Err = "message authentication failed"}},
      {"not hexadecimal", "openid=" + sealed.substr(0, 20) + "zz", {.ErrHas = "hex: "}},
      {"too short", "openid=abcd", {.Err = "encrypted data is too short"}},
      {"neither", "", {.Err = "either openid or access_token neeed to be provided"}},
      {"empty values", "openid=&access_token=",
       {.Err = "either openid or access_token neeed to be provided"}},
      {"service refuses", "access_token=bad", {.Err = "isv.INVALID: token expired, request_id=r9"}},
      {"empty number", "access_token=blank", {.Err = "empty mobile"}},
  };
  // The two logins above were counted too, so the counter starts afresh for the cases.
  sdk->calls = 0;
  for (const auto& c : cases) ExpectOutcome(c.name, h.Verify("vodidavi", c.query), c.want);
  EXPECT_EQ(sdk->calls, 2);  // only the last two asked the service
}

TEST(VodIdavi, KeyAndClientMustBeConfigured) {
  // Sealed under a good key: refused by an adapter whose key is not 64 digits.
  VodIdavi good;
  // These adapters are local objects, not the registered one, so each key is tried on a fresh
  // adapter.
  ASSERT_TRUE(good.Config("aes_key_32B_hex: " + kKeyHex + "\n"));
  auto table = std::make_shared<TableSDK>();
  table->phones = {{"t1", kPhone}};
  good.SetSDK(table);
  Params p;
  p.RawParams = {{"access_token", {"t1"}}};
  auto sealed = Await(good.Verify(p));
  ASSERT_TRUE(sealed.has_value());

  // The keys are too short, too long, of odd length, of the right length with digits that are not
  // hexadecimal, and empty.
  for (const std::string hex : {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a'),
                                std::string(62, 'a') + "zz", std::string()}) {
    VodIdavi bad;
    auto st = bad.Config("aes_key_32B_hex: \"" + hex + "\"\nid: i\nsecret: s\n");
    ASSERT_FALSE(st.has_value()) << hex;
    EXPECT_EQ(st.error().message(), "aes_key_32B_hex: want 64 hexadecimal digits");
    // Config stored a cloud client before it failed on the key. The table replaces it, so the
    // token login below gets its number locally and goes on to the sealing step.
    bad.SetSDK(table);
    Params back;
    back.RawParams = {{"openid", {sealed->OpenID}}};
    EXPECT_FALSE(Await(bad.Verify(back)).has_value()) << hex;
    Params token;
    token.RawParams = {{"access_token", {"t1"}}};
    auto got = Await(bad.Verify(token));
    ASSERT_FALSE(got.has_value()) << hex;
    // The number was found, but sealing it met the key that Config had cleared, hence size 0. The
    // failure comes after the service call, not before it.
    EXPECT_EQ(got.error().err.message(), "invalid key size 0");
  }

  // No section: no cloud client, and no key for sealed texts either.
  AdapterHarness h;
  // Only the userfrom entry is present, so the adapter has neither a client nor a key, and each
  // branch of Verify reports the one it misses first.
  ASSERT_TRUE(h.Configure("userfrom:\n  vodidavi: 150\n"));
  ExpectOutcome("no client", h.Verify("vodidavi", "access_token=t1"),
                {.Err = "vodidavi: cloud client not configured"});
  ExpectOutcome("no key", h.Verify("vodidavi", "openid=" + sealed->OpenID),
                {.Err = "invalid key size 0"});

  // The flag tells whether Config accepts the endpoint. A port passes in the https address, while
  // the bare "h:80" fails on its colon.
  const std::pair<std::string, bool> endpoints[] = {
      {"dypnsapi.example.test", true}, {"https://127.0.0.1:4443", true},
      {"http://dypnsapi.example.test", false}, {"h/x", false}, {"h:80", false}};
  for (const auto& [endpoint, ok] : endpoints) {
    VodIdavi a;
    auto st = a.Config("aes_key_32B_hex: " + kKeyHex + "\nendpoint: \"" + endpoint + "\"\n");
    EXPECT_EQ(st.has_value(), ok) << endpoint;
    if (!ok) {
      EXPECT_EQ(st.error().message(), "vodidavi: endpoint must be a host name or an https address");
    }
  }
}

// The service's side of the signature, with the test's own HMAC-SHA1.
bool SignatureHolds(const HttpRequest& req, const std::string& secret) {
  // The values are decoded here and escaped again by CanonicalQuery, so a query escaped
  // differently on the wire does not go unnoticed.
  const auto parsed = utils::ParseQuery(req.query);
  if (parsed.error) return false;
  cloudsign::Pairs pairs;
  std::string sig;
  for (const auto& [k, vs] : parsed.values) {
    // A repeated name would leave open which value was signed, so it counts as a failure.
    if (vs.size() != 1) return false;
    // The signature cannot cover itself, so it is set aside and the remaining pairs form the
    // signed text.
    if (k == "Signature") {
      sig = vs[0];
    } else {
      pairs.emplace_back(k, vs[0]);
    }
  }
  // The text to sign comes from cloudsign; the HMAC and the Base64 step below are the test's own.
  const std::string sts = cloudsign::StringToSign(req.method, cloudsign::CanonicalQuery(pairs));
  // This signing scheme uses the secret followed by "&" as the HMAC key.
  const std::string key = secret + "&";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(sts.data()), sts.size(), mac, &len);
  // SHA-1 gives 20 bytes, which become 28 Base64 characters and a closing NUL, so 64 bytes are
  // ample.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  return sig == std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// Checks the signature before it looks at the token, then lets the token choose the reply; a token
// without a special meaning gets the phone number.
HttpReply CloudFake(const HttpRequest& req) {
  if (req.method != "GET" || !SignatureHolds(req, kSecret)) {
    return {.status = 400,
            .body = R"({"Code":"SignatureDoesNotMatch","Message":"bad","RequestId":"r0"})"};
  }
  const auto q = utils::ParseQuery(req.query).values;
  const std::string token = q.at("AccessToken").front();
  if (token == "down") return {.status = 500, .body = "internal error"};
  // The delay has to exceed the deadline the client runs under, or the case would fail on the
  // empty object instead.
  if (token == "slow") return {.body = "{}", .delay = std::chrono::milliseconds(500)};
  if (token == "isv") return {.body = R"({"Code":"isv.X","Message":"m","RequestId":"r"})"};
  // The result is a string where an object is expected, so decoding fails although the code is OK.
  if (token == "odd") return {.body = R"({"Code":"OK","GetMobileResultDTO":"x"})"};
  return {.body = R"({"Code":"OK","RequestId":"r","GetMobileResultDTO":{"Mobile":"13800000000"}})"};
}

std::string CloudSection(std::string_view secret) {
  // fmt turns the doubled braces into {fake}, which the harness then replaces with the fake
  // server's address.
  return fmt::format(
      "userfrom:\n  vodidavi: 150\nvodidavi:\n  aes_key_32B_hex: {}\n  endpoint: \"{{fake}}\"\n"
      "  region: cn-hangzhou\n  id: vd-id\n  secret: {}\n",
      kKeyHex, secret);
}

TEST(CloudGetMobileClient, SignedCallsEndToEnd) {
  AdapterHarness h;
  ASSERT_TRUE(h.Configure(CloudSection(kSecret)));
  // The wildcards send every method and path to CloudFake, so a wrong method is answered there
  // with a refusal.
  h.Fake().Route("*", "*", CloudFake);
  // Each of these reserved bytes means something in a query, so one missed escape would change the
  // token or break the signature.
  const std::string token = "tok en+/&=%";
  struct Case {
    std::string name;
    std::string token;
    Want want;
  };
  const Case cases[] = {
      {"accepted", "good", {.UserName = kPhone}},
      {"token with reserved bytes", token, {.UserName = kPhone}},
      {"code not OK", "isv", {.Err = "isv.X: m, request_id=r", .Msg = ""}},
      {"server error", "down", {.Err = "http: 500 Internal Server Error"}},
      {"past the deadline", "slow", {.ErrHas = "context deadline exceeded"}},
      {"result of another shape", "odd", {.ErrHas = "GetMobileResponse: "}},
  };
  for (const auto& c : cases) {
    // Cleared per case so that the count below is this login's alone: exactly one request, with no
    // retry after a 500 or a timeout.
    h.Fake().ClearRequests();
    const std::string query = "access_token=" + utils::QueryEscape(c.token);
    ExpectOutcome(c.name, h.Verify("vodidavi", query), c.want);
    ASSERT_EQ(h.Fake().RequestCount(), 1u) << c.name;
  }
  // What went on the wire.
  h.Fake().ClearRequests();
  ASSERT_TRUE(h.Verify("vodidavi", "access_token=" + utils::QueryEscape(token)));
  const auto req = h.Fake().Requests().at(0);
  EXPECT_EQ(req.path, "/");
  const auto q = utils::ParseQuery(req.query).values;
  EXPECT_EQ(q.at("Action").front(), "GetMobile");
  // The section sets no api_version, so this is the built-in default.
  EXPECT_EQ(q.at("Version").front(), "2017-05-25");
  EXPECT_EQ(q.at("RegionId").front(), "cn-hangzhou");
  EXPECT_EQ(q.at("AccessKeyId").front(), "vd-id");
  EXPECT_EQ(q.at("AccessToken").front(), token);
  EXPECT_EQ(q.at("Format").front(), "JSON");

  // Nothing the service must not show reaches an error or the log.
  const std::string log = h.LogText();
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(log.find("tok en"), std::string::npos);
  // A logged request URL would contain this parameter, so its absence shows that the signed query
  // was not written out.
  EXPECT_EQ(log.find("Signature="), std::string::npos);
}

// The client signs with one secret and the fake checks with another. The fake's 400 carries a
// Code, so the error shows that code and not the HTTP status.
TEST(CloudGetMobileClient, WrongSecretIsRefusedByTheService) {
  AdapterHarness h;
  ASSERT_TRUE(h.Configure(CloudSection("another-secret")));
  h.Fake().Route("*", "*", CloudFake);
  auto got = h.Verify("vodidavi", "access_token=good");
  ExpectOutcome("wrong secret", got, {.Err = "SignatureDoesNotMatch: bad, request_id=r0"});
  EXPECT_EQ(got.error().err.message().find("another-secret"), std::string::npos);
}

}  // namespace
}  // namespace thirdparty::testkit
