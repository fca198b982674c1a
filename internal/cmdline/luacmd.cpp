/*
 * Turns an operator text into a command number and cleaned parameters: it strips the lua prefix,
 * blanks and quotes, then reads the rest as a call or, if it holds "=", as an ip assignment.
 * Parameter counts are not checked here, so callers must check them before indexing.
 */
#include "internal/cmdline/luacmd.h"

#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"
#include "utils/ascii.h"
#include "utils/trim.h"

namespace cmdline {

namespace {

// Empty fields are kept, so the result has at least one element: "" gives one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto p = s.find(sep);
    out.emplace_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// Quotes go before blanks, so in " '1001'" the leading blank shields the opening quote and "'1001"
// remains.
std::string CleanParam(std::string_view p) {
  p = utils::TrimLeftSet(p, "'");
  p = utils::TrimRightSet(p, "'");
  p = utils::TrimSet(p, " ");
  std::string out;
  for (char c : p)
    if (c != '"') out.push_back(c);
  return out;
}

std::vector<std::string> CleanAll(std::vector<std::string> parts) {
  for (auto& p : parts) p = CleanParam(p);
  return parts;
}

}  // namespace

LuaCmd DecodeLuaCmd(std::string_view str) {
  if (str.empty() || str.find("lua") == std::string_view::npos) return {};
  // Trims single characters, not the word; the blank after "lua" protects the a of "addip".
  std::string_view t = utils::TrimSet(str, "lua");
  t = utils::TrimLatin1Space(t);
  t = utils::TrimSet(t, "'");
  if (t.empty()) return {};

  if (t.find('=') == std::string_view::npos) {
    auto open = t.find('(');
    if (open == std::string_view::npos) {
      // A call without its parenthesis: the fault of a bad operator text, logged as such.
      logging::SErrorf("panic:{}\r\n{}", fmt::format("lua command without \"(\": {}", t),
                       runtime::StackTrace());
      return {};
    }
    const std::string name = utils::ToUpperAscii(utils::TrimSet(t.substr(0, open), " "));
    int cmd = 0;
    if (name == "ADDIP") {
      cmd = consts::SvrCmdTypeAddIP;
    } else if (name == "REMOVEIP") {
      cmd = consts::SvrCmdTypeRemoveIP;
    } else if (name == "LOCKHALL") {
      cmd = consts::SvrCmdTypeLockHall;
    } else if (name == "UNLOCKHALL") {
      cmd = consts::SvrCmdTypeUnlockHall;
    } else {
      return {};
    }
    std::string_view rest = t.substr(open + 1);
    // Without a closing parenthesis the search gives npos, which keeps the whole rest.
    rest = rest.substr(0, rest.find_first_of("()"));
    return {cmd, CleanAll(Split(rest, ','))};
  }
  if (t.starts_with("ip")) return {consts::SvrCmdTypeSetReconnectIP, CleanAll(Split(t, '='))};
  return {};
}

}  // namespace cmdline
