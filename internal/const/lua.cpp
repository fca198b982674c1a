/*
 * Escapes text for a double-quoted Lua literal byte by byte; LuaEscape is the appending form run
 * on an empty string.
 */
#include "internal/const/lua.h"

namespace consts {

void AppendLuaEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (char ch : text) {
    // As a signed char, a UTF-8 byte would be negative, count as below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Always three digits, so a following digit cannot join the escape.
          out += '\\';
          // For 0x1B, which is 27, the digits come out as 0, 2, 7.
          out += static_cast<char>('0' + c / 100);
          out += static_cast<char>('0' + c / 10 % 10);
          out += static_cast<char>('0' + c % 10);
        } else {
          out += ch;
        }
    }
  }
}

std::string LuaEscape(std::string_view text) {
  std::string out;
  AppendLuaEscaped(out, text);
  return out;
}

}  // namespace consts
