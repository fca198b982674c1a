/*
 * Checks DecryptMiniGameData against data sealed by the testkit's SealMiniGameData. The tests
 * cover a round trip for each AES key size, input altered the way form decoding alters it, and the
 * errors for wrong lengths together with their precedence. Expected texts go through Padded,
 * because decryption leaves the padding in place.
 */
#include "internal/pkg/thirdparty/minigame.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/thirdparty/testkit/minigame.h"

namespace thirdparty {
namespace {

using testkit::B64;
using testkit::SealMiniGameData;

constexpr char kIV[] = "iv-of-16-bytes!!";

// Appends n bytes of value n, with n from 1 to 16: 15 bytes gain one byte of value 1, while a
// multiple of 16 gains a whole block of 16s.
std::string Padded(std::string plain) {
  const std::size_t n = 16 - plain.size() % 16;
  return plain + std::string(n, static_cast<char>(n));
}

std::string SpacesForPlus(std::string s) {
  std::ranges::replace(s, '+', ' ');
  return s;
}

TEST(DecryptMiniGameData, OpensWhatTheChannelSealed) {
  // This text is 32 bytes long, so its padding is a full extra block and the expected result has
  // 48 bytes.
  const std::string plain = R"({"openId":"o1","nickName":"n+/"})";
  struct Case {
    const char* name;
    std::string key;
  };
  const Case cases[] = {
      {"AES-128", "k-of-sixteen-b16"},
      {"AES-192", "key-of-twenty-four-b24!!"},
      {"AES-256", "key-of-thirty-two-bytes-32-32-32"},
  };
  for (const auto& c : cases) {
    const std::string sealed = SealMiniGameData(plain, c.key, kIV);
    auto got = DecryptMiniGameData(sealed, B64(kIV), B64(c.key));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().err.message();
    // The padding stays after the JSON text.
    EXPECT_EQ(*got, Padded(plain)) << c.name;
  }
}

TEST(DecryptMiniGameData, FormDecodedPlusAndLaxBase64) {
  const std::string key = "k-of-sixteen-b16";
  // Find data whose base64 holds a "+", as a form-decoded request would turn it into " ".
  std::string sealed, plain;
  // `sealed` starts empty, so the body runs at least once; `plain` changes together with it and
  // still matches when the loop stops.
  for (int i = 0; sealed.find('+') == std::string::npos; ++i) {
    plain = R"({"openId":"o)" + std::to_string(i) + R"("})";
    sealed = SealMiniGameData(plain, key, kIV);
  }
  auto got = DecryptMiniGameData(SpacesForPlus(sealed), B64(kIV), B64(key));
  ASSERT_TRUE(got.has_value()) << got.error().err.message();
  EXPECT_EQ(*got, Padded(plain));

  // Missing padding of the session key is tolerated.
  std::string bareKey = B64(key);
  while (bareKey.ends_with('=')) bareKey.pop_back();
  // Sixteen key bytes encode to 24 characters ending in "==", so the bare key has 22 and must
  // still decode to all 16 bytes.
  EXPECT_TRUE(DecryptMiniGameData(sealed, B64(kIV), bareKey).has_value());
}

TEST(DecryptMiniGameData, LengthsCheckedBeforeTheCipher) {
  const std::string key = "k-of-sixteen-b16";
  const std::string sealed = SealMiniGameData(R"({"openId":"o1"})", key, kIV);
  using Kind = MiniGameDecryptError::Kind;
  struct Case {
    const char* name;
    std::string data, iv, key;
    Kind kind;
    std::string err;
  };
  // Apart from the last row, each row breaks one input and keeps the others valid, so the error
  // can come from one check only. The partial block has 17 bytes, and 17 % 16 leaves 1.
  const Case cases[] = {
      {"20-byte key", sealed, B64(kIV), B64("key-of-twenty-bytes!"), Kind::KeySize,
       "invalid key size 20"},
      {"no key", sealed, B64(kIV), "", Kind::KeySize, "invalid key size 0"},
      {"15-byte iv", sealed, B64("iv-of-15-bytes!"), B64(key), Kind::Length,
       "IV length must equal block size"},
      {"partial block", B64(std::string(17, 'x')), B64(kIV), B64(key), Kind::Length,
       "input not full blocks"},
      // The key is checked first, as the cipher is made before the IV is looked at.
      {"bad key and iv", sealed, "", B64("short"), Kind::KeySize, "invalid key size 5"},
  };
  for (const auto& c : cases) {
    auto got = DecryptMiniGameData(c.data, c.iv, c.key);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().err.message(), c.err) << c.name;
  }
  // Empty data decrypts to an empty text.
  auto empty = DecryptMiniGameData("", B64(kIV), B64(key));
  // The key and IV are valid here, as they are checked before the empty data is returned.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace thirdparty
