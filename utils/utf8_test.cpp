/*
 * Checks UTF-8 decoding, validation and encoding, and conversion to and from UTF-16. Malformed
 * input does not stop a conversion: it turns into U+FFFD and reading goes on behind it.
 */
#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

TEST(Utf8, DecodeRuneTable) {
  struct Case {
    std::string_view text;
    char32_t rune;
    std::size_t size;
    std::size_t valid;  // ValidRuneSize
  };
  // A bad sequence consumes one byte, so in E2 28 A1 the 28 can still be read as "(". A genuine
  // U+FFFD is told from an error by its size, 3 against 1. E0 9F BF would spell 0x7FF, which fits
  // in two bytes, and is therefore overlong.
  const Case cases[] = {
      {"a", 'a', 1, 1},
      {"\0"sv, 0, 1, 1},
      {"\xC3\xA9", 0xE9, 2, 2},
      {"\xE2\x82\xAC", 0x20AC, 3, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3, 3},  // U+FFFD itself is valid
      {"\xC0\x80", 0xFFFD, 1, 0},      // overlong
      {"\xC1\xBF", 0xFFFD, 1, 0},
      {"\xE0\x9F\xBF", 0xFFFD, 1, 0},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, 0},
      {"\xED\xA0\x80", 0xFFFD, 1, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, 0},
      {"\xFF", 0xFFFD, 1, 0},
      {"\x80", 0xFFFD, 1, 0},          // lone continuation
      {"\xE2\x82", 0xFFFD, 1, 0},      // cut short
      {"\xE2\x28\xA1", 0xFFFD, 1, 0},  // bad continuation
  };
  for (const auto& c : cases) {
    // Printed in escaped form, as many rows are not valid text.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const auto r = utils::DecodeRune(c.text, 0);
    EXPECT_EQ(r.rune, c.rune);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(runtime::ValidRuneSize(c.text, 0), c.valid);
    // Each row holds a single sequence, so the text is valid exactly when that sequence spans all
    // of it.
    EXPECT_EQ(runtime::ValidUtf8(c.text), c.valid == c.text.size());
  }
}

TEST(Utf8, ValidUtf8OverWholeText) {
  EXPECT_TRUE(runtime::ValidUtf8(""));
  EXPECT_TRUE(runtime::ValidUtf8("名前 name \xF0\x9F\x98\x80"));
  EXPECT_FALSE(runtime::ValidUtf8("name \xE5\x90"));  // last sequence cut
  EXPECT_FALSE(runtime::ValidUtf8("\xC3\xA9\xC3"));
}

TEST(Utf8, AppendRuneRoundTripsAndReplacesInvalid) {
  std::string out;
  // These four values take 1, 2, 3 and 4 bytes, covering each encoded length.
  for (char32_t r : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) utils::AppendRune(out, r);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  out.clear();
  utils::AppendRune(out, 0xD800);
  utils::AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, Utf16BothWays) {
  using Units = std::vector<std::uint16_t>;
  // 0x1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D and its low ten bits 0x200 give
  // DE00.
  EXPECT_EQ(runtime::Utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80"), (Units{'a', 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(runtime::Utf8ToUtf16("\xFFx"), (Units{0xFFFD, 'x'}));
  struct Case {
    Units units;
    std::string utf8;
  };
  // Only the unpaired surrogate is replaced; the "a" after it must survive.
  const Case cases[] = {
      {{'a', 0xE9, 0xD83D, 0xDE00}, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {{0xD83D}, "\xEF\xBF\xBD"},  // high surrogate at the end
      {{0xDE00, 'a'},
       "\xEF\xBF\xBD"
       "a"},  // low surrogate alone
      {{0xD83D, 'a'},
       "\xEF\xBF\xBD"
       "a"},                                    // high surrogate not followed by a low one
      {{'a', 0, 'b'}, std::string("a\0b", 3)},  // zero units are kept
  };
  for (const auto& c : cases) {
    std::string out;
    runtime::AppendUtf16AsUtf8(out, c.units);
    EXPECT_EQ(out, c.utf8);
  }
}

}  // namespace
