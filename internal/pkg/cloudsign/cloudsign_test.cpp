/*
 * Checks the signer from both ends: the helpers against fixed texts, and a complete signed query
 * against what a receiver would recompute from it. The reference signature calls OpenSSL's HMAC
 * directly, so a mistake in the signer's own hashing or base64 step cannot cancel itself out. The
 * nonce and the time are passed in as fixed values, which makes the signed queries repeatable.
 */
#include "internal/pkg/cloudsign/cloudsign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>

#include "utils/codec.h"

namespace cloudsign {
namespace {

// The test's own HMAC-SHA1 and base64, independent of the signer's.
std::string ReferenceSignature(const std::string& stringToSign, const std::string& secret) {
  // The "&" belongs to the key even though no second secret follows it.
  const std::string key = secret + "&";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(), mac, &len);
  // A 20-byte MAC needs 28 characters and a NUL, so 64 bytes leave ample room.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

TEST(CloudSign, PercentEncodeFollowsTheSigningRule) {
  // The last two cases cover bytes above 0x7F, which must not be sign-extended, and an embedded
  // NUL, which needs the explicit length 2 or the input would end before it.
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b"},
      {"a+b*c", "a%2Bb%2Ac"},
      {"/?=&%", "%2F%3F%3D%26%25"},
      {"\xe4\xb8\xad", "%E4%B8%AD"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PercentEncode(in), want) << in;
}

TEST(CloudSign, PublishedExample) {
  // The pairs are given out of order on purpose: the expected text below holds them sorted, from
  // AccessKeyId to Version.
  const std::string query = CanonicalQuery({
      {"Timestamp", "2016-02-23T12:46:24Z"},
      {"Format", "XML"},
      {"AccessKeyId", "testid"},
      {"Action", "DescribeRegions"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
      {"Version", "2014-05-26"},
      {"SignatureVersion", "1.0"},
  });
  const std::string sts = StringToSign("GET", query);
  // Shows both encoding rounds: "=" and "&" of the query appear as %3D and %26, while the colons
  // of the timestamp, encoded once already, appear as %253A.
  EXPECT_EQ(sts,
            "GET&%2F&AccessKeyId%3Dtestid%26Action%3DDescribeRegions%26Format%3DXML%26"
            "SignatureMethod%3DHMAC-SHA1%26SignatureNonce%3D3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"
            "%26SignatureVersion%3D1.0%26Timestamp%3D2016-02-23T12%253A46%253A24Z%26Version%3D"
            "2014-05-26");
  EXPECT_EQ(Signature(sts, "testsecret"), "OLcrmsQ3IzkiKvdnVGbjM+kS0oT=");
}

TEST(CloudSign, SignedQueryVerifiesFromWhatIsSent) {
  // The token holds a space, "+", "/", "&" and "=", each of which would split or alter the query
  // if it were sent unencoded.
  const Call call{.Action = "GetMobile",
                  .Version = "2017-05-25",
                  .RegionID = "cn-hangzhou",
                  .Params = {{"AccessToken", "tok en+/&="}}};
  const Credential cred{"id-1", "s3cret"};
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{7} +
                   std::chrono::minutes{8} + std::chrono::seconds{9};
  const std::string q = SignedQuery("GET", call, cred, "n1", now);
  EXPECT_EQ(q.find("s3cret"), std::string::npos);

  // What a receiver does: split the query, decode, drop Signature, re-sort, re-sign.
  const auto parsed = utils::ParseQuery(q);
  ASSERT_FALSE(parsed.error);
  // Signature is kept apart because the text to sign was built before it existed.
  Pairs rest;
  std::string sig;
  for (const auto& [k, vs] : parsed.values) {
    // A repeated key would make the rebuilt query ambiguous, so each must occur once.
    ASSERT_EQ(vs.size(), 1u) << k;
    if (k == "Signature") {
      sig = vs[0];
    } else {
      rest.emplace_back(k, vs[0]);
    }
  }
  const std::set<std::string> want = {"AccessKeyId",      "AccessToken",    "Action",
                                      "Format",           "RegionId",       "SignatureMethod",
                                      "SignatureNonce",   "SignatureVersion", "Timestamp",
                                      "Version"};
  std::set<std::string> got;
  for (const auto& kv : rest) got.insert(kv.first);
  // Comparing whole sets catches an extra parameter as well as a lost one.
  EXPECT_EQ(got, want);
  EXPECT_EQ(parsed.values.at("AccessToken")[0], "tok en+/&=");
  EXPECT_EQ(parsed.values.at("Timestamp")[0], "2024-03-05T07:08:09Z");
  EXPECT_EQ(parsed.values.at("SignatureMethod")[0], "HMAC-SHA1");
  // The order of `rest` does not matter, since CanonicalQuery sorts it again.
  EXPECT_EQ(sig, ReferenceSignature(StringToSign("GET", CanonicalQuery(rest)), "s3cret"));
  // The text sent is the canonical one: no "+" for a space, the signature last.
  EXPECT_TRUE(q.starts_with(CanonicalQuery(rest) + "&Signature=")) << q;

  // Another method or secret gives another signature.
  EXPECT_NE(SignedQuery("POST", call, cred, "n1", now), q);
  // Method, nonce and time stay equal, so the difference comes from the secret's effect on the
  // signature.
  EXPECT_NE(SignedQuery("GET", call, Credential{"id-1", "other"}, "n1", now), q);
  // RegionID is left empty here, so the parameter must be absent altogether, not sent with an
  // empty value.
  const Call noRegion{.Action = "A", .Version = "V"};
  EXPECT_EQ(SignedQuery("GET", noRegion, cred, "n", now).find("RegionId"), std::string::npos);
}

TEST(CloudSign, NoncesAreFreshHex) {
  const std::string a = NewNonce();
  const std::string b = NewNonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal draws of 128 random bits are too unlikely to make this check flaky.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace cloudsign
