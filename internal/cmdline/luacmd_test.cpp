/*
 * Pins down how operator texts are decoded, including odd but accepted spellings, and that a call
 * without its parenthesis is logged besides giving an empty command.
 */
#include "internal/cmdline/luacmd.h"

#include <gtest/gtest.h>

#include "internal/pkg/log/log.h"

namespace cmdline {
namespace {

// Empty parentheses still give one empty parameter, and text after the first closing parenthesis
// is dropped. The expected numbers are written out, so renumbering a command type fails here.
TEST(DecodeLuaCmd, OperatorTexts) {
  using P = std::vector<std::string>;
  struct Case {
    std::string text;
    LuaCmd want;
  } cases[] = {
      {"lua ADDIP(1.2.3.4,1001,3)", {1, P{"1.2.3.4", "1001", "3"}}},
      {"lua addip(1.2.3.4, 1001, 3)", {1, P{"1.2.3.4", "1001", "3"}}},
      {"lua ADDIP(1.2.3.4,1001)", {1, P{"1.2.3.4", "1001"}}},
      {"lua REMOVEIP(\"1.2.3.4\",1001,2)", {2, P{"1.2.3.4", "1001", "2"}}},
      {"lua LOCKHALL(1001, 1002)", {6, P{"1001", "1002"}}},
      {"lua UnlockHall(7)", {7, P{"7"}}},
      {"lua lockhall()", {6, P{""}}},
      {"lua LOCKHALL(1,2", {6, P{"1", "2"}}},
      {"lua LOCKHALL(1)(2)", {6, P{"1"}}},
      {"lua ip = 10.0.0.1", {5, P{"ip", "10.0.0.1"}}},
      {"lua ip=10.0.0.1=x", {5, P{"ip", "10.0.0.1", "x"}}},
      {"lua 'LOCKHALL(1)'", {6, P{"1"}}},
      // The blanks keep the opening quotes of the second and third parameters.
      {"lua ADDIP('1.2.3.4', '1001', '3')", {1, P{"1.2.3.4", "'1001", "'3"}}},
      // l, u, a, a are trimmed from the front: DDIP is no command.
      {"luaaddip(1,2,3)", {0, {}}},
      {"lua FOO(1)", {0, {}}},
      {"lua host=1.2.3.4", {0, {}}},
      {"lua", {0, {}}},
      {"", {0, {}}},
      {"LOCKHALL(1)", {0, {}}},
      {"lua   ", {0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeLuaCmd(c.text), c.want);
  }
}

TEST(DecodeLuaCmd, CallWithoutParenthesisIsLoggedAsAFault) {
  logging::Capture cap;
  // The text has neither "=" nor "(", so it reaches the logging branch and returns the default
  // command.
  EXPECT_EQ(DecodeLuaCmd("lua ADDIP 1.2.3.4"), LuaCmd{});
  // The tab before and the line break after fix the message's exact extent; the stack text that
  // follows is not compared.
  EXPECT_NE(cap.Text().find("\tpanic:lua command without \"(\": ADDIP 1.2.3.4\r\n"),
            std::string::npos)
      << cap.Text();
}

}  // namespace
}  // namespace cmdline
