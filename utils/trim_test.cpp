/*
 * Runs one table through all the trimmers, each wrapped to take a view and return an owned string,
 * so that functions with different signatures fit the same column. Rows pin down what a set keeps
 * as well as what it cuts.
 */
#include "utils/trim.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "utils/strings.h"

namespace {

using Trimmer = std::function<std::string(std::string_view)>;

// The lambda copies the view, not its characters, so `set` must refer to text that outlives the
// returned Trimmer, as the constants and literals here do.
Trimmer Both(std::string_view set) {
  return [set](std::string_view s) { return std::string(utils::TrimSet(s, set)); };
}

TEST(TrimSet, EachSetCutsItsOwnCharacters) {
  const Trimmer left = [](std::string_view s) { return std::string(utils::TrimLeftSet(s, "'")); };
  const Trimmer right = [](std::string_view s) { return std::string(utils::TrimRightSet(s, "'")); };
  const Trimmer latin1 = [](std::string_view s) { return std::string(utils::TrimLatin1Space(s)); };
  const Trimmer owned = [](std::string_view s) { return utils::Trim(s); };
  struct Case {
    const char* name;
    // Refers to one of the trimmers declared in this test, which must live as long as the table.
    const Trimmer& trim;
    std::string in, out;
  };
  const Trimmer blanks = Both(utils::kBlanks), spaceTab = Both(utils::kSpaceTab),
                ascii = Both(utils::kAsciiSpace), space = Both(" "), letters = Both("lua");
  // A set is a bag of bytes, not a word: with "lua", the front of "lualock('x')ual" loses l, u, a
  // and l and stops at "o".
  const Case cases[] = {
      {"blanks", blanks, " \t\r\nab c\n ", "ab c"},
      {"blanks keep VT and FF", blanks, "\v\fx\f\v", "\v\fx\f\v"},
      {"blanks only", blanks, " \t\r\n", ""},
      {"owned copy", owned, "\r\n 42\t", "42"},
      {"space tab", spaceTab, "\t 10.0.0.0/8 \t", "10.0.0.0/8"},
      {"space tab keeps CR LF", spaceTab, "\r\nx \r\n", "\r\nx \r\n"},
      {"C white space", ascii, "\v\f\t\r\n tessim \n\f", "tessim"},
      {"C white space keeps NBSP", ascii, "\xc2\xa0x", "\xc2\xa0x"},
      {"spaces only", space, "  host:80 \t", "host:80 \t"},
      {"spaces inside stay", space, " a  b ", "a  b"},
      {"a set of letters", letters, "lualock('x')ual", "ock('x')"},
      {"left quote", left, "''x''", "x''"},
      {"right quote", right, "''x''", "''x"},
      {"left of only quotes", left, "'''", ""},
      {"latin1 ascii", latin1, "\v\t x \r\n", "x"},
      {"latin1 NEL and NBSP", latin1, "\xc2\x85\xc2\xa0 x\xc2\xa0\xc2\x85", "x"},
      {"latin1 keeps other UTF-8", latin1, "\xe3\x80\x80x\xc3\xa0", "\xe3\x80\x80x\xc3\xa0"},
      {"latin1 lone lead byte", latin1, "\xc2x\xc2", "\xc2x\xc2"},
      {"latin1 lone tail byte", latin1, "\xa0x\x85", "\xa0x\x85"},
      {"empty", blanks, "", ""},
  };
  // Failures are labelled by name, since many inputs are invisible control characters.
  for (const auto& tc : cases) EXPECT_EQ(tc.trim(tc.in), tc.out) << tc.name;
}

}  // namespace
