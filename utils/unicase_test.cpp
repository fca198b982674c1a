#include "utils/unicase.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ToLower, SimpleMappingsOfEveryScriptWithoutALocale) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Command(LUA ÄÖ Straße) Ω", "command(lua äö straße) ω"},
      {"İSTANBUL", "istanbul"},  // one code point for one: dotted capital I gives i
      {"ΣΑΣ", "σασ"},            // no final-sigma rule
      {"ǄǅǆLj", "ǆǆǆlj"},        // title-case letters too
      {"ⅫＡ𐐀ẞ", "ⅻａ𐐨ß"},
      {"ÿ ŉ ß", "ÿ ŉ ß"},  // already lower
      {"\xff" "A\xc3", "\xff" "a\xc3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
  EXPECT_EQ(ToLowerRune(0x0178), 0x00FFu);  // Ÿ
  EXPECT_EQ(ToLowerRune(0x0101), 0x0101u);  // between two mapped capitals of a run
  EXPECT_EQ(ToLowerRune(0x10FFFF), 0x10FFFFu);
}

}  // namespace
}  // namespace utils
