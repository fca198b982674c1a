/*
 * Checks that the shared failure texts and quoted values keep the form of a Lua reply, with
 * FormReader from the test support code as the judge.
 */
#include "api/other/lua.h"

#include <gtest/gtest.h>

#include "tests/support/lua_form.h"

namespace api::other {
namespace {

using testsupport::FormReader;

TEST(LuaTexts, SharedTextsHaveTheReplyForm) {
  for (std::string_view t : {kLuaFailed, kLuaBusy, kLuaSystem, kLuaNoHall}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(FormReader(t).Reply());
  }
  // Pins the status number and its place before msg for two of the shared texts.
  EXPECT_TRUE(kLuaFailed.starts_with("return {status=7,msg="));
  EXPECT_TRUE(kLuaBusy.starts_with("return {status=11,msg="));
}

TEST(LuaTexts, QuotedValuesStayInsideTheirString) {
  struct Case {
    std::string in, quoted;
  };
  // The inputs cover plain text, quotes with a newline, a backslash, and multi-byte characters,
  // which must come through unescaped.
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"中文", "\"中文\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.quoted);
    // A hostile value cannot end the string and add pairs of its own.
    const std::string text =
        "return {status=0,msg=\"ok\",tpcustom=" + Quote(c.in + "\",status=1") + "}";
    EXPECT_TRUE(FormReader(text).Reply()) << text;
  }
}

}  // namespace
}  // namespace api::other
