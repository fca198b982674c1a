/*
 * Compares escaped texts with literal results and checks that the appending form keeps what the
 * output already holds.
 */
#include "internal/const/lua.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LuaEscape, Table) {
  struct Case {
    std::string in, out;
  };
  // The row with a zero byte passes its length, 5, because construction from a plain literal would
  // stop at that byte.
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"\\\"", "\\\\\\\""},
      {"l1\nl2\r\tx", "l1\\nl2\\r\\tx"},
      {std::string("nul\0"
                   "1",
                   5),
       "nul\\0001"},  // three digits: the 1 stays a 1
      {"\x01\x1f\x7f", "\\001\\031\\127"},
      {"\x1b[0m", "\\027[0m"},
      {"注册成功", "注册成功"},
      {"\xff\xfe", "\xff\xfe"},  // high bytes pass through untouched
      {"\"}os.exit() --", "\\\"}os.exit() --"},
  };
  for (const auto& c : cases) EXPECT_EQ(consts::LuaEscape(c.in), c.out) << c.in;
}

// The opening quote already in the output must stay unescaped; only the added text is changed.
TEST(LuaEscape, AppendKeepsPrefix) {
  std::string out = "x=\"";
  consts::AppendLuaEscaped(out, "a\"b");
  EXPECT_EQ(out, "x=\"a\\\"b");
}

}  // namespace
