/*
 * Exercises the password digest, AES-GCM sealing and the account phone pattern. Sealed output is
 * random, so those tests look at lengths, round trips and error texts, while one fixed sealed
 * value pins down the stored layout. The digest tests start from a known MD5 value and chain
 * further rounds onto it.
 */
#include "internal/pkg/utils/crypto.h"

#include <gtest/gtest.h>

#include "internal/pkg/utils/check.h"
#include "utils/codec.h"

namespace {

std::string Upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PasswordMd5, Rounds) {
  EXPECT_EQ(pkgutils::PasswordMd5("secret", 0), "secret");
  EXPECT_EQ(pkgutils::PasswordMd5("secret", -3), "secret");
  EXPECT_EQ(pkgutils::PasswordMd5("abc", 1), "90DAD17FCFF9DC007EECF3757E79146E");
  // The second round hashes the 32 upper-case digits as text, not the 16 raw digest bytes.
  EXPECT_EQ(pkgutils::PasswordMd5("abc", 2),
            Upper(utils::Md5Sum("90DAD17FCFF9DC007EECF3757E79146E")));
  EXPECT_EQ(pkgutils::PasswordMd5("abc", 3),
            pkgutils::PasswordMd5(pkgutils::PasswordMd5("abc", 2), 1));
}

TEST(AESGcm, RoundTripForEveryKeySize) {
  for (std::size_t keyLen : {16u, 24u, 32u}) {
    const std::string key(keyLen, 'k');
    // The empty text seals to 28 bytes, and the thousand zero bytes show that the length, not a
    // terminator, bounds the data.
    for (std::string plain : {std::string(), std::string("openid-123"), std::string(1000, '\0')}) {
      auto sealed = pkgutils::AESGcmEncrypt(plain, key);
      ASSERT_TRUE(sealed) << sealed.error().message();
      EXPECT_EQ(sealed->size(), 12 + plain.size() + 16);
      auto opened = pkgutils::AESGcmDecrypt(*sealed, key);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(*opened, plain);
    }
  }
  // A fresh nonce each time.
  const std::string key(32, 'k');
  EXPECT_NE(*pkgutils::AESGcmEncrypt("x", key), *pkgutils::AESGcmEncrypt("x", key));
}

TEST(AESGcm, TamperAndBadInput) {
  const std::string key(32, 'k');
  const std::string sealed = *pkgutils::AESGcmEncrypt("player-42", key);
  // One changed byte anywhere (nonce, ciphertext, tag) fails authentication.
  for (std::size_t pos : {0ul, 11ul, 12ul, sealed.size() - 17, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    auto r = pkgutils::AESGcmDecrypt(bad, key);
    ASSERT_FALSE(r) << pos;
    EXPECT_EQ(r.error().message(), "message authentication failed");
  }
  EXPECT_EQ(pkgutils::AESGcmDecrypt(sealed, std::string(32, 'j')).error().message(),
            "message authentication failed");
  EXPECT_EQ(pkgutils::AESGcmDecrypt(std::string(11, 'x'), key).error().message(),
            "encrypted data is too short");
  // 20 bytes are enough for the nonce but fewer than the 28 of nonce and tag, so the other message
  // appears.
  EXPECT_EQ(pkgutils::AESGcmDecrypt(std::string(20, 'x'), key).error().message(),
            "message authentication failed");
  EXPECT_EQ(pkgutils::AESGcmEncrypt("x", "short").error().message(), "invalid key size 5");
  // The key size is checked before the data, so a well-formed sealed value still gives the key
  // error.
  EXPECT_EQ(pkgutils::AESGcmDecrypt(sealed, "").error().message(), "invalid key size 0");
  // Known answer: an all-zero key, nonce and 16-byte block.
  const std::string zeroKey(16, '\0');
  // Decrypting a value sealed elsewhere proves the layout nonce || ciphertext || tag.
  const std::string kat = std::string(12, '\0') +
                          std::string(
                              "\x03\x88\xda\xce\x60\xb6\xa3\x92\xf3\x28\xc2\xb9\x71\xb2\xfe\x78"
                              "\xab\x6e\x47\xd4\x2c\xec\x13\xbd\xf5\x3a\x67\xb2\x12\x57\xbd\xdf",
                              32);
  auto opened = pkgutils::AESGcmDecrypt(kat, zeroKey);
  ASSERT_TRUE(opened) << opened.error().message();
  // Of the 44 sealed bytes, 12 are nonce and 16 are tag, which leaves a block of 16.
  EXPECT_EQ(*opened, std::string(16, '\0'));
}

TEST(CheckPhone, PatternOfTheAccountRequests) {
  struct Case {
    std::string in;
    bool ok;
  };
  // The third digit decides some rows: 16 is accepted only before 6, and 17 only before 2 to 8.
  // 1381234567 is one digit short.
  const Case cases[] = {
      {"13812345678", true},  {"16612345678", true},  {"16212345678", false}, {"17212345678", true},
      {"17012345678", false}, {"x14512345678", true}, {"1381234567", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pkgutils::CheckPhone(c.in), c.ok) << c.in;
}

}  // namespace
