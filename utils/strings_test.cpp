/*
 * Checks the text helpers against tables of inputs and exact results: number parsing and printing,
 * trimming, slicing by code point, pattern checks, random texts, ids and ASCII case folding. Loops
 * stream the input into the assertion, so a failing row can be told from the others. The tests
 * share no state and can run in any order.
 */
#include "utils/strings.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>

#include "utils/ascii.h"
#include "utils/decimal.h"
#include "utils/uuid.h"

namespace {

TEST(Atoi, Table) {
  // Text after the digits makes the whole input fail: "12a" gives the fallback 7, not the 12 read
  // so far.
  EXPECT_EQ(utils::Atoi("12a", 7), 7);
  EXPECT_EQ(utils::Atoi("12a"), 0);
  EXPECT_EQ(utils::Atoi("42"), 42);
  EXPECT_EQ(utils::Atoi("+5"), 5);
  EXPECT_EQ(utils::Atoi("", 3), 3);
  EXPECT_EQ(utils::Atoi(" 5", 1), 1);
  EXPECT_EQ(utils::Atoi("+-5", 1), 1);
  EXPECT_EQ(utils::Atoi("-", 1), 1);
  EXPECT_EQ(utils::Atoi64("-5"), -5);
  EXPECT_EQ(utils::Atoi64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(utils::Atoi64("9223372036854775808", 9), 9);  // out of range
  // The parse is signed and the result is then converted, so -1 wraps to 2^64-1, while that same
  // number written out in digits does not fit and ends as 0.
  EXPECT_EQ(utils::AtoUi("-1"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(utils::AtoUi("x"), 0u);
  EXPECT_EQ(utils::AtoUi("18446744073709551615"), 0u);  // beyond the signed range
}

TEST(Itoa, Texts) {
  EXPECT_EQ(utils::Itoa(-12), "-12");
  EXPECT_EQ(utils::I32toA(std::numeric_limits<std::int32_t>::min()), "-2147483648");
  EXPECT_EQ(utils::I64toA(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(utils::Ui32toA(4294967295u), "4294967295");
}

TEST(Trim, Table) {
  EXPECT_EQ(utils::Trim(" \t\r\nab c\n "), "ab c");
  EXPECT_EQ(utils::Trim(" \t "), "");
  EXPECT_EQ(utils::Trim("\vx\v"), "\vx\v");
}

TEST(Substr, Table) {
  // The é takes two bytes, so this is 6 bytes but 5 code points; a slice counted in bytes would
  // still find "o" at start 5.
  const std::string hello = "h\xc3\xa9llo";  // h é l l o
  struct Case {
    std::string in;
    std::int64_t start, length;
    std::string out;
  };
  // With length -2, start 3 is where the piece ends, leaving code points 1 and 2, "él". Start -2
  // resolves to 3, so length -1 gives code point 2, "l". Start -10 is clamped to 0 before the
  // length is applied, hence "hé" for length 2.
  const Case cases[] = {
      {hello, 1, 2, "\xc3\xa9l"},
      {hello, -2, 0, "lo"},
      {hello, 0, -2, "lo"},
      {hello, 3, -2, "\xc3\xa9l"},
      {hello, 6, 0, ""},
      {hello, 5, 0, ""},
      {hello, 0, 0, hello},
      {hello, -10, 0, hello},
      {hello, -10, 2, "h\xc3\xa9"},
      {hello, 1, 100, "\xc3\xa9llo"},
      {hello, 1, -100, "h"},
      {hello, -2, -1, "l"},
      {"", 0, 0, ""},
      {"a\xff"
       "b",
       1, 1, "\xff"},  // an invalid byte is one character, kept as it is
      {"中文字", 1, 0, "文字"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::Substr(c.in, c.start, c.length), c.out)
        << c.in << " " << c.start << " " << c.length;
  }
}

TEST(CheckPhone, Pattern) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"13812345678", true},  {"14512345678", true},
      {"16212345678", true},  {"16812345678", false},
      {"17012345678", true},  {"19412345678", false},
      {"1381234567", false},  {"x14512345678y", true},  // not anchored at the end
      {"12345678901", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::CheckPhone(c.in), c.ok) << c.in;
}

TEST(CheckString, MatchesAnywhereAndRejectsBadPattern) {
  EXPECT_TRUE(utils::CheckString("abc123", "\\d+"));
  EXPECT_FALSE(utils::CheckString("abc", "^\\d"));
  EXPECT_THROW(utils::CheckString("x", "("), std::invalid_argument);
}

TEST(RandString, LengthAndAlphabet) {
  EXPECT_EQ(utils::RandString(0), "");
  const std::string s = utils::RandString(64);
  ASSERT_EQ(s.size(), 64u);
  // The text differs from run to run, so only its length and alphabet can be checked.
  for (char c : s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;
}

TEST(Ternary, PicksSide) {
  EXPECT_EQ(utils::Ternary(true, 1, 2), 1);
  // Without the explicit type, T would be const char* and EXPECT_EQ would compare addresses
  // instead of text.
  EXPECT_EQ(utils::Ternary<std::string>(false, "a", "b"), "b");
}

TEST(GenerateUUID, VersionAndVariantBits) {
  // Repeated because random bytes could show the expected digits by chance in a single id.
  for (int i = 0; i < 50; ++i) {
    const auto u = utils::GenerateUUID();
    const std::string s = u.Str();
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    // Str writes two digits for each byte, so s[12] is the high digit of byte 6 and s[16] that of
    // byte 8.
    EXPECT_EQ(s[12], '4') << s;
    EXPECT_TRUE(s[16] >= '4' && s[16] <= '7') << s;
  }
  EXPECT_NE(utils::GenerateUUID(), utils::GenerateUUID());
  utils::UUID fixed;
  fixed.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xff};
  EXPECT_EQ(fixed.Str(), "0123456789abcdef00112233445566ff");
}

TEST(Ascii, EqualFoldAscii) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // "[" (0x5B) and "{" (0x7B) differ only in bit 0x20, just as "A" and "a" do, so a comparison
  // that ignored that bit everywhere would wrongly match them.
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"TS", "ts", true},
      {"ts", "tsx", false},
      {"a-b", "a_b", false},
      {"[", "{", false},                // only letters fold
      {"\xC3\x89", "\xC3\xA9", false},  // no folding outside ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::EqualFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The swapped call catches a comparison that looks only at the length of one side, as with
    // "ts" and "tsx".
    EXPECT_EQ(utils::EqualFoldAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace

namespace utils {
namespace {

TEST(ParseDecimal, SignsAsGoReadsThem) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> signed64;
    std::optional<std::uint64_t> unsigned64;
  } cases[] = {
      {"7", 7, 7u},
      {"+7", 7, std::nullopt},  // ParseUint takes no sign
      {"-7", -7, std::nullopt},
      {"+-7", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt},
      {"7x", std::nullopt, std::nullopt},
      {"0x1F", std::nullopt, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = ParseDecimal<std::int64_t>(c.in);
    auto u = ParseDecimal<std::uint64_t>(c.in);
    // Reduced to an optional, because the table tells success from failure only; the error codes
    // are checked after the loop.
    EXPECT_EQ(s ? std::optional(*s) : std::nullopt, c.signed64) << c.in;
    EXPECT_EQ(u ? std::optional(*u) : std::nullopt, c.unsigned64) << c.in;
  }
  EXPECT_EQ(ParseDecimal<std::int64_t>("99999999999999999999").error(),
            std::errc::result_out_of_range);
  // The trailing x outranks the overflow: the parser must look at the rest of the text even after
  // the value has stopped fitting.
  EXPECT_EQ(ParseDecimal<std::int64_t>("99999999999999999999x").error(),
            std::errc::invalid_argument);
  // 65536 is one above the 16-bit maximum; the fallback 9 shows that it is not cut down to 0.
  EXPECT_EQ(DecimalOr<std::uint16_t>("65536", 9), 9);
}

}  // namespace
}  // namespace utils
