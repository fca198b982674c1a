/*
 * Checks the key sizes, the PKCS#7 padding helpers and the Base64 wrapper of the AES code. The
 * padding cases call the helpers on plain strings with no cipher involved, while the last test
 * seals and opens a text and then feeds in texts that must open to the empty string.
 */
#include "dizazovi/aes.h"

#include <gtest/gtest.h>

#include <string>

namespace dizazovi {
namespace {

TEST(AESData, KeySizes) {
  for (std::size_t n : {16u, 24u, 32u}) {
    auto k = NewAESData(std::string(n, 'k'));
    ASSERT_TRUE(k.has_value()) << n;
    EXPECT_EQ((*k)->keySize(), n);
  }
  // 20 lies between two accepted sizes, so a plain range check would not pass here.
  for (std::size_t n : {0u, 15u, 20u, 33u}) {
    auto k = NewAESData(std::string(n, 'k'));
    ASSERT_FALSE(k.has_value()) << n;
    EXPECT_EQ(k.error().message(), "crypto/aes: invalid key size " + std::to_string(n));
  }
}

TEST(PKCS7, PadAndUnpad) {
  EXPECT_EQ(PKCS7Padding(""), std::string(16, '\x10'));
  EXPECT_EQ(PKCS7Padding("abc"), "abc" + std::string(13, '\x0d'));
  EXPECT_EQ(PKCS7Padding(std::string(16, 'a')), std::string(16, 'a') + std::string(16, '\x10'));

  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string want;
  };
  const std::string body(13, 'x');
  // The last byte is the pad count n, and the last n bytes must all equal it. An ending of 04 05
  // 05 05 asks for five bytes, reaches the 04 and is refused; 05 03 03 03 loses three bytes and
  // keeps the 05.
  const Case cases[] = {
      {"one pad byte", std::string(15, 'a') + "\x01", true, std::string(15, 'a')},
      {"three", body + "\x03\x03\x03", true, body},
      {"full block", std::string(16, '\x10'), true, ""},
      {"zero length byte", std::string(15, 'a') + std::string(1, '\0'), false, ""},
      {"longer than a block", std::string(16, '\x11'), false, ""},
      {"mismatched pad byte", body + "\x03\x02\x03", false, ""},
      {"byte before the pad", std::string(12, 'a') + "\x05\x03\x03\x03", true,
       std::string(12, 'a') + "\x05"},
      {"pad reaches a bad byte", std::string(12, 'a') + "\x04\x05\x05\x05", false, ""},
      {"empty", "", false, ""},
      {"not a block multiple", "abc\x01", false, ""},
  };
  for (const auto& c : cases) {
    auto r = PKCS7UnPadding(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(AesBase64, RoundTripAndRefusals) {
  auto key = NewAESData("0123456789abcdef").value();
  const std::string sealed = AesEncryptBase64String("hello", *key);
  // "hello" is padded from 5 to 16 bytes, and 16 bytes make six Base64 groups of four characters.
  EXPECT_EQ(sealed.size(), 24u);  // one block
  EXPECT_EQ(AesDecryptBase64String(sealed, *key), "hello");

  // 32 bytes take a full padding block: 48 bytes, 64 characters.
  EXPECT_EQ(AesEncryptBase64String(std::string(32, 'j'), *key).size(), 64u);

  auto other = NewAESData("fedcba9876543210").value();
  const std::string refused[] = {
      "",
      "****",
      "abc",
      "aGVsbG8=x",
      sealed.substr(0, 20) + "=AAA",
      "AAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // 20 bytes
  };
  for (const auto& s : refused) EXPECT_EQ(AesDecryptBase64String(s, *key), "") << s;
  // Another key almost always breaks the padding; it never gives the plain text.
  EXPECT_NE(AesDecryptBase64String(sealed, *other), "hello");
}

}  // namespace
}  // namespace dizazovi
