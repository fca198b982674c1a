#include "internal/cmdline/luacmd.h"


#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"
#include "utils/ascii.h"

namespace cmdline {

namespace {

std::string_view TrimSet(std::string_view s, std::string_view set) {
  auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::string_view TrimLeftSet(std::string_view s, std::string_view set) {
  auto b = s.find_first_not_of(set);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

std::string_view TrimRightSet(std::string_view s, std::string_view set) {
  auto e = s.find_last_not_of(set);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

// Unicode white space as far as it occurs in operator texts: ASCII space, tab, CR, LF, VT,
// FF, and NEL / NBSP in UTF-8.
std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](std::string_view t, std::size_t i, bool fromEnd) -> std::size_t {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (!fromEnd && i + 1 < t.size() && c == 0xC2 &&
        (static_cast<unsigned char>(t[i + 1]) == 0x85 ||
         static_cast<unsigned char>(t[i + 1]) == 0xA0))
      return 2;
    if (fromEnd && i >= 1 && static_cast<unsigned char>(t[i - 1]) == 0xC2 &&
        (c == 0x85 || c == 0xA0))
      return 2;
    return 0;
  };
  while (!s.empty()) {
    auto n = isSpace(s, 0, false);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto n = isSpace(s, s.size() - 1, true);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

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

std::string CleanParam(std::string_view p) {
  p = TrimLeftSet(p, "'");
  p = TrimRightSet(p, "'");
  p = TrimSet(p, " ");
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
  std::string_view t = TrimSet(str, "lua");
  t = TrimSpace(t);
  t = TrimSet(t, "'");
  if (t.empty()) return {};

  if (t.find('=') == std::string_view::npos) {
    auto open = t.find('(');
    if (open == std::string_view::npos) {
      // A call without its parenthesis: the fault of a bad operator text, logged as such.
      logging::SErrorf("panic:{}\r\n{}", fmt::format("lua command without \"(\": {}", t),
                       runtime::StackTrace());
      return {};
    }
    const std::string name = utils::ToUpperAscii(TrimSet(t.substr(0, open), " "));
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
    rest = rest.substr(0, rest.find_first_of("()"));
    return {cmd, CleanAll(Split(rest, ','))};
  }
  if (t.starts_with("ip")) return {consts::SvrCmdTypeSetReconnectIP, CleanAll(Split(t, '='))};
  return {};
}

}  // namespace cmdline
