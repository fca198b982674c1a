#include "utils/json_writer.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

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
