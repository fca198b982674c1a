#include "utils/rsa/rsa.h"

#include <gtest/gtest.h>

#include "tests/support/test_keys.h"

namespace utils::rsa {
namespace {

using constant::Type;
using testsupport::TestRSAKey;

const TestRSAKey& Key() { return TestRSAKey::Shared(0); }

std::string Pem(std::string_view label, std::string_view der) {
  return WrapPEM(label, testsupport::Base64(der));
}

// The usual PEM layout: 64 columns and a trailing line feed.
std::string PemLines(std::string_view label, std::string_view der) {
  const std::string b64 = testsupport::Base64(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

TEST(RsaTest, WrapPEMKeepsTheBodyOnOneLine) {
  EXPECT_EQ(WrapPEM(kLabelPublic, "QUJD"),
            "-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----");
}

TEST(RsaTest, NewDefaultTable) {
  const auto& k = Key();
  const auto& ec = testsupport::SharedECKey();
  const std::string pub = Pem(kLabelPublic, k.pkixDer);
  const std::string pkcs8 = Pem(kLabelPKCS8, k.pkcs8Der);
  const std::string pkcs1 = Pem(kLabelPKCS1, k.pkcs1Der);
  struct Case {
    const char* name;
    std::string pri, pub;
    std::optional<Type> type;  // none: NewDefault without a type
    const char* err;           // "" for success
  };
  const Case cases[] = {
      {"PKCS #8 by default", pkcs8, pub, std::nullopt, ""},
      {"PKCS #1 by type", pkcs1, pub, Type::PKCS1, ""},
      {"PKCS #8 by type", pkcs8, pub, Type::PKCS8, ""},
      {"label ignored: PKCS #1 body under the PKCS #8 label", Pem(kLabelPKCS8, k.pkcs1Der), pub,
       Type::PKCS1, ""},
      {"PKCS #1 body under the PKCS #8 label, no type", Pem(kLabelPKCS8, k.pkcs1Der), pub,
       std::nullopt, "x509: failed to parse PKCS #8 private key"},
      {"PKCS #8 body read as PKCS #1", pkcs8, pub, Type::PKCS1,
       "x509: failed to parse PKCS #1 private key"},
      {"usual PEM layout with text around", "key:\n" + PemLines("ANY", k.pkcs8Der) + "tail\n",
       "x\n" + PemLines("WHATEVER", k.pkixDer), std::nullopt, ""},
      {"headers skipped",
       "-----BEGIN PRIVATE KEY-----\nProc-Type: 4,X\nDEK-Info: y\n\n" +
           testsupport::Base64(k.pkcs8Der) + "\n-----END PRIVATE KEY-----",
       pub, std::nullopt, ""},
      {"first block counts", pkcs8 + "\n" + pkcs1, pub + "\n" + Pem(kLabelPublic, "x"),
       std::nullopt, ""},
      {"a broken block is skipped",
       "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n" + pkcs8, pub, std::nullopt,
       ""},
      {"no private block, bad public text too", "not pem", "not pem either", std::nullopt,
       "private key error"},
      {"unterminated private block", "-----BEGIN PRIVATE KEY-----\nQUJD\n", pub, std::nullopt,
       "private key error"},
      {"mismatched end line", "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PUBLIC KEY-----", pub,
       std::nullopt, "private key error"},
      {"no public block", pkcs8, testsupport::Base64(k.pkixDer), std::nullopt, "public key error"},
      {"type 2 before the public key", pkcs8, Pem(kLabelPublic, "junk"), static_cast<Type>(2),
       "unsupport private key type"},
      {"public key not PKIX", pkcs8, Pem(kLabelPublic, k.pkcs1Der), std::nullopt,
       "x509: failed to parse public key"},
      {"private key with trailing bytes", Pem(kLabelPKCS8, k.pkcs8Der + "x"), pub, std::nullopt,
       "x509: failed to parse PKCS #8 private key"},
      {"PKCS #1 key with trailing bytes", Pem(kLabelPKCS1, k.pkcs1Der + "x"), pub, Type::PKCS1,
       "x509: failed to parse PKCS #1 private key"},
      {"public key with trailing bytes", pkcs8, Pem(kLabelPublic, k.pkixDer + "x"), std::nullopt,
       "x509: failed to parse public key"},
      {"EC private key", Pem(kLabelPKCS8, ec.pkcs8Der), pub, std::nullopt, "not an RSA key"},
      {"EC public key", pkcs8, Pem(kLabelPublic, ec.pkixDer), std::nullopt, "not an RSA key"},
      {"EC key as PKCS #1", Pem(kLabelPKCS1, ec.pkcs1Der), pub, Type::PKCS1,
       "x509: failed to parse PKCS #1 private key"},
  };
  for (const auto& c : cases) {
    auto got = c.type ? NewDefault(c.pri, c.pub, *c.type) : NewDefault(c.pri, c.pub);
    if (!*c.err) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      auto sig = (*got)->Sign("probe", Hash::SHA256);
      ASSERT_TRUE(sig.has_value()) << c.name;
      EXPECT_TRUE(testsupport::VerifyRSA(k.pkixDer, "SHA256", "probe", *sig)) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.err) << c.name;
  }
  // Only the first type counts.
  EXPECT_TRUE(NewDefault(pkcs1, pub, Type::PKCS1, Type::PKCS8).has_value());
}

TEST(RsaTest, NewChecksTheTypeFirst) {
  const auto& k = Key();
  auto got = New(k.pkcs8Der, "", static_cast<Type>(2));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unsupport private key type");
  got = New(k.pkcs1Der, "", Type::PKCS1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "x509: failed to parse public key");
  EXPECT_TRUE(New(k.pkcs1Der, k.pkixDer, Type::PKCS1).has_value());
}

TEST(RsaTest, SignAndVerifyPerDigest) {
  const auto& k = Key();
  auto cipher = New(k.pkcs8Der, k.pkixDer, Type::PKCS8).value();
  const std::string src = "appid=100&token=a b&c";
  struct Case {
    Hash hash;
    const char* name;
    Hash other;
  };
  const Case cases[] = {{Hash::MD5, "MD5", Hash::SHA1},
                        {Hash::SHA1, "SHA1", Hash::SHA256},
                        {Hash::SHA256, "SHA256", Hash::MD5}};
  for (const auto& c : cases) {
    auto sig = cipher->Sign(src, c.hash);
    ASSERT_TRUE(sig.has_value()) << c.name;
    EXPECT_EQ(sig->size(), 256u) << c.name;
    EXPECT_TRUE(testsupport::VerifyRSA(k.pkixDer, c.name, src, *sig)) << c.name;
    EXPECT_TRUE(cipher->Verify(src, *sig, c.hash).has_value()) << c.name;

    std::string changedSrc = src;
    changedSrc[3] ^= 1;
    std::string changedSig = *sig;
    changedSig[100] ^= 1;
    for (const auto& [what, s, g, h] :
         {std::tuple{"other digest", src, *sig, c.other},
          std::tuple{"changed byte", changedSrc, *sig, c.hash},
          std::tuple{"changed signature", src, changedSig, c.hash},
          std::tuple{"short signature", src, sig->substr(1), c.hash}}) {
      auto st = cipher->Verify(s, g, h);
      ASSERT_FALSE(st.has_value()) << c.name << " " << what;
      EXPECT_EQ(st.error().message(), "crypto/rsa: verification error") << c.name << " " << what;
    }
  }
  // A signature under another pair does not verify.
  auto other = New(TestRSAKey::Shared(1).pkcs8Der, k.pkixDer, Type::PKCS8).value();
  EXPECT_FALSE(cipher->Verify(src, other->Sign(src, Hash::SHA256).value(), Hash::SHA256));
  EXPECT_EQ(cipher->Sign(src, static_cast<Hash>(42)).error().message(),
            "crypto/rsa: unsupported hash function");
}

TEST(RsaTest, EncryptDecryptRoundTrip) {
  const auto& k = Key();
  auto cipher = New(k.pkcs1Der, k.pkixDer, Type::PKCS1).value();
  const std::string longest(256 - 11, '\x7f');
  for (const std::string& plain : {std::string(), std::string("hello\0world", 11), longest}) {
    auto sealed = cipher->Encrypt(plain);
    ASSERT_TRUE(sealed.has_value()) << plain.size();
    EXPECT_EQ(sealed->size(), 256u);
    auto opened = cipher->Decrypt(*sealed);
    ASSERT_TRUE(opened.has_value()) << plain.size();
    EXPECT_EQ(*opened, plain);
  }
  // Random padding: the same text seals differently.
  EXPECT_NE(cipher->Encrypt("x").value(), cipher->Encrypt("x").value());

  auto tooLong = cipher->Encrypt(longest + "x");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message(), "crypto/rsa: message too long for RSA key size");

  std::string sealed = cipher->Encrypt("secret").value();
  for (const std::string& bad :
       {sealed.substr(1), sealed + "x", std::string(256, '\0'), std::string(256, '\xff')}) {
    auto got = cipher->Decrypt(bad);
    ASSERT_FALSE(got.has_value()) << bad.size();
    EXPECT_EQ(got.error().message(), "crypto/rsa: decryption error");
  }
}

}  // namespace
}  // namespace utils::rsa
