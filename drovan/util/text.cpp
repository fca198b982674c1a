/*
 * Escapes text byte by byte and rounds numbers up by filling bits; neither function keeps state.
 */
#include "drovan/util/text.h"

#include <fmt/format.h>

namespace drovan::util {

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::uint64_t Pow2roundup(std::uint64_t x) {
  if (x <= 1) return 1;
  // Keeps exact powers: 8 becomes 7, stays 7 and returns 8, while 9 becomes 8, fills to 15 and
  // returns 16.
  --x;
  for (unsigned shift = 1; shift < 64; shift <<= 1) x |= x >> shift;
  return x + 1;
}

}  // namespace drovan::util
