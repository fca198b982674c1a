/*
 * Checks how command texts are decoded into a command number and its argument strings, with an
 * empty LuaCmd for texts that are not accepted.
 */
#include "internal/cmdline/luacmd.h"

#include <gtest/gtest.h>

#include "internal/pkg/log/log.h"

namespace center {
using cmdline::DecodeLuaCmd;
using cmdline::LuaCmd;
namespace {

using P = std::vector<std::string>;

TEST(DecodeLuaCmd, Texts) {
  struct Case {
    const char* text;
    LuaCmd want;
  };
  // The numbers are 1 for addip, 2 for removeip, 5 for an ip assignment, 6 for lockhall and 7 for
  // unlockhall. Command names match in any case, but the leading "lua" must be lower case. Empty
  // parentheses give one empty argument, not none.
  const Case cases[] = {
      {"lua ADDIP(1.2.3.4, 1001, 3)", {1, P{"1.2.3.4", "1001", "3"}}},
      {"lua addip(1.2.3.4,1001)", {1, P{"1.2.3.4", "1001"}}},
      {"lua RemoveIP(1.2.3.4,1001,2)", {2, P{"1.2.3.4", "1001", "2"}}},
      {"lua LOCKHALL(1001, 1002)", {6, P{"1001", "1002"}}},
      {"lua UNLOCKHALL(7)", {7, P{"7"}}},
      {"lua lockhall()", {6, P{""}}},
      {"lua LOCKHALL(1001", {6, P{"1001"}}},
      {"lua LOCKHALL(1)(2)", {6, P{"1"}}},
      {"lua ip = 10.0.0.1", {5, P{"ip", "10.0.0.1"}}},
      {"lua 'ip=1.1.1.1'", {5, P{"ip", "1.1.1.1"}}},
      {"lua ADDIP('1.2.3.4', '1001', '3')", {1, P{"1.2.3.4", "'1001", "'3"}}},
      {"lua ADDIP(\"1.2.3.4\",1,1)", {1, P{"1.2.3.4", "1", "1"}}},
      {"luaaddip(1,2,3)", {}},  // l, u, a, a trimmed: DDIP
      {"lua ADDIP 1.2.3.4", {}},
      {"lua host=1.2.3.4", {}},
      {"lua SAVEBL(1)", {}},
      {"lua", {}},
      {"lua   ", {}},
      {"", {}},
      {"ADDIP(1,2,3)", {}},
      {"LUA ADDIP(1,2,3)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeLuaCmd(c.text), c.want);
  }
}

// A known command without its parenthesis yields the empty result and leaves a "panic:" line in
// the log.
TEST(DecodeLuaCmd, MissingParenthesisIsLoggedNotThrown) {
  logging::Capture cap;
  EXPECT_EQ(DecodeLuaCmd("lua LOCKHALL 5"), LuaCmd{});
  EXPECT_NE(cap.Text().find("panic:"), std::string::npos);
}

}  // namespace
}  // namespace center
