/*
 * Two independent single-pass scans over JSON text: one writes a string literal, the other
 * measures bracket depth without parsing. Neither keeps state between calls.
 */
#include "utils/json.h"

#include <fmt/format.h>

#include "internal/pkg/runtime/utf8.h"

namespace utils {

namespace {

// Bytes written as they are: printable ASCII but the quote, the backslash and the three
// HTML characters.
constexpr bool PlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Plain bytes are copied as one run; only a byte needing a closer look gets past this block.
    std::size_t run = i;
    while (run < s.size() && PlainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = runtime::ValidRuneSize(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          out += fmt::format("\\u00{:02x}", c);
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u00{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// True does not mean that the text is valid JSON. With maxDepth 1, "[1]" passes and "[[1]]" stops
// at its second bracket.
bool JSONNestingAtMost(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // The escaped byte is skipped, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace utils
