/*
 * Quotes text for Lua replies and masks credentials in finished ones, walking a reply once and
 * stepping over whole string literals so that a key name inside a value is not taken for a pair.
 */
#include "api/other/lua.h"

#include <algorithm>

namespace api::other {

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  consts::AppendLuaEscaped(out, text);
  out.push_back('"');
  return out;
}

namespace {

// Values that are credentials of the player or the session.
constexpr std::string_view kMaskedKeys[] = {"code", "openid", "tpcustom", "logindata"};

// The index just past the string literal that opens at `quote`.
std::size_t StringEnd(std::string_view t, std::size_t quote) {
  std::size_t i = quote + 1;
  while (i < t.size()) {
    if (t[i] == '\\') {
      // Skips the escaped character too, so an escaped quote does not end the literal; after a
      // trailing backslash `i` may pass the end, hence the final min.
      i += 2;
    } else if (t[i++] == '"') {
      break;
    }
  }
  return std::min(i, t.size());
}

}  // namespace

std::string MaskedReply(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      const std::size_t end = StringEnd(t, i);
      out.append(t.substr(i, end - i));
      i = end;
      continue;
    }
    out += c;
    ++i;
    if (c != '{' && c != ',') continue;
    for (std::string_view key : kMaskedKeys) {
      // For code="x", `q` is `i` + 5, the opening quote; the test for '=' just before it keeps
      // longer names such as codes from matching.
      const std::size_t q = i + key.size() + 1;
      if (t.substr(i, key.size()) == key && q < t.size() && t[q - 1] == '=' && t[q] == '"') {
        out.append(key).append("=\"***\"");
        i = StringEnd(t, q);
        break;
      }
    }
  }
  return out;
}

}  // namespace api::other
