#include "utils/json_writer.h"

#include <gtest/gtest.h>

#include "utils/json.h"

namespace utils {
namespace {

TEST(JSONNestingAtMost, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int max;
    bool want;
  } cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {"[[],[],[]]", 2, true},
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"([""[[", "\", [[]]])", 2, false},
      {R"([""[[", "\", [[]]])", 3, true},
      {std::string(100000, '[') + std::string(100000, ']'), 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(JSONNestingAtMost(c.text, c.max), c.want);
  }
}

TEST(JSONObject, CompactInOrderEscaped) {
  std::string body = JSONObject()
                         .Uint("status", 255)
                         .Str("msg", "<a&b>\"\\\n")
                         .Int("n", -3)
                         .Bool("ok", true)
                         .StrList("none", std::nullopt)
                         .StrList("empty", std::vector<std::string>{})
                         .StrList("two", std::vector<std::string>{"x", "y"})
                         .StrMap("map", {{"b", "2"}, {"a", "1"}, {"B", "3"}})
                         .Take();
  EXPECT_EQ(body,
            R"({"status":255,"msg":"\u003ca\u0026b\u003e\"\\\n","n":-3,"ok":true,)"
            R"("none":null,"empty":[],"two":["x","y"],"map":{"B":"3","a":"1","b":"2"}})");
  EXPECT_EQ(JSONObject().Take(), "{}");
}

}  // namespace
}  // namespace utils
