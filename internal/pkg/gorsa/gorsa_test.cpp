/*
 * Runs the opener against blocks made on the spot with a shared test key. Well-formed blocks come
 * from the padded private operation; odd ones are laid out byte by byte and put through the same
 * operation without padding, so the opener recovers exactly the chosen bytes. The refusal table
 * follows the order of the opener's checks: key, length, size against the modulus, then padding.
 */
#include "internal/pkg/gorsa/gorsa.h"

#include <gtest/gtest.h>

#include "tests/support/test_keys.h"
#include "utils/rsa/rsa.h"

namespace gorsa {
namespace {

using testsupport::PrivateEncryptRSA;
using testsupport::TestRSAKey;

constexpr std::size_t kK = 256;  // RSA-2048

std::string PublicPEM() {
  return utils::rsa::WrapPEM(utils::rsa::kLabelPublic, TestRSAKey::Shared().pkixBase64);
}

// A whole block m, run through the private operation without padding.
std::string Raw(std::string m) {
  // Fills the block up to the modulus length with 'm', which therefore shows up at the end of an
  // opened message.
  m.resize(kK, 'm');
  return PrivateEncryptRSA(TestRSAKey::Shared().pkcs8Der, m, false);
}
// Heads and tails that contain NUL bytes are passed with explicit lengths, as a plain literal
// would end at the first NUL.
std::string Block(std::string_view head, std::size_t ffs, std::string_view tail) {
  std::string m(head);
  m.append(ffs, '\xff');
  m.append(tail);
  return m;
}

TEST(PublicDecrypt, OpensStandardBlocks) {
  const auto& k = TestRSAKey::Shared();
  const std::string one = PrivateEncryptRSA(k.pkcs8Der, R"({"Chanelid":7})");
  const std::string two = PrivateEncryptRSA(k.pkcs8Der, "world");
  EXPECT_EQ(PublicDecryptNotBase64Key(one, PublicPEM()).value(), R"({"Chanelid":7})");
  // 512 bytes are read as two blocks, and their messages are joined with nothing between them.
  EXPECT_EQ(PublicDecryptNotBase64Key(one + two, PublicPEM()).value(), R"({"Chanelid":7}world)");
  // No data means no blocks, which is a success and not a length error.
  EXPECT_EQ(PublicDecryptNotBase64Key("", PublicPEM()).value(), "");
  // The shortest run of the strict parse, and a zero in the last place (an empty message).
  EXPECT_EQ(PublicDecryptNotBase64Key(Raw(Block({"\0\x01", 2}, 8, {"\0msg", 4})), PublicPEM())
                .value(),
            "msg" + std::string(kK - 14, 'm'));
  // 2 + 253 + 1 = 256 bytes: the separator is the very last byte, so nothing is left for the
  // message.
  EXPECT_EQ(PublicDecryptNotBase64Key(Raw(Block({"\0\x01", 2}, kK - 3, {"\0", 1})), PublicPEM())
                .value(),
            "");
}

TEST(PublicDecrypt, RefusesBrokenBlocksAndKeys) {
  const auto& k = TestRSAKey::Shared();
  const std::string good = PrivateEncryptRSA(k.pkcs8Der, "x");
  // 12 bytes and this tail make 256, so the 0x7F case is exactly one block; the 7-byte run comes
  // to 254 and is filled up by Raw.
  const std::string tail(kK - 12, 'z');  // bytes after a 10-byte head
  struct Case {
    const char* name;
    std::string data;
    std::string key;
    const char* want;
  };
  // The hand-made heads start with 00 or 01, which keeps their value below a 2048-bit modulus,
  // whose top byte is at least 0x80. The block of all 0xFF is passed directly because it lies
  // above it. The last case shows that a good first block does not yield a partial result.
  const Case cases[] = {
      {"no key", good, "", "Please set the public key in advance"},
      {"not PEM", good, k.pkixBase64, "Please set the public key in advance"},
      {"EC key",
       good,
       utils::rsa::WrapPEM(utils::rsa::kLabelPublic, testsupport::SharedECKey().pkixBase64),
       "Please set the public key in advance"},
      {"255 bytes", good.substr(1), PublicPEM(), "data length error"},
      {"a block and a part", good + good.substr(0, 10), PublicPEM(), "data length error"},
      {"above the modulus", std::string(kK, '\xff'), PublicPEM(),
       "message too long for RSA public key size"},
      {"first byte not zero", Raw(Block({"\x01\x01", 2}, 8, {"\0", 1})), PublicPEM(),
       "data broken, first byte is not zero"},
      {"block type 0", Raw(Block({"\0\0", 2}, 8, {"\0", 1})), PublicPEM(),
       "data is not encrypted by the private key"},
      {"block type 2", Raw(Block({"\0\x02", 2}, 8, {"\0", 1})), PublicPEM(),
       "data is not encrypted by the private key"},
      {"7-byte run", Raw(Block({"\0\x01", 2}, 7, std::string(1, '\0') + tail)), PublicPEM(),
       "decryption error"},
      {"byte other than 0xFF", Raw(Block({"\0\x01", 2}, 8, std::string("\x7f\0", 2) + tail)),
       PublicPEM(), "decryption error"},
      {"no zero", Raw(Block({"\0\x01", 2}, kK - 2, "")), PublicPEM(), "decryption error"},
      {"good block then a broken one", good + Raw(Block({"\0\0", 2}, 8, {"\0", 1})), PublicPEM(),
       "data is not encrypted by the private key"},
  };
  for (const auto& c : cases) {
    auto got = PublicDecryptNotBase64Key(c.data, c.key);
    // The streamed text is evaluated only when the assertion fails, that is, when `got` does hold
    // a value.
    ASSERT_FALSE(got.has_value()) << c.name << ": opened as " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace gorsa
