// UTF-8 code point reading and writing, and the UTF-16 conversions built on them.
// Header-only so that every package down to the logger can use the one decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar for a byte that starts no valid sequence
  std::size_t size;  // bytes taken: 1 for an invalid byte
};

// Decodes the code point at text[pos] (pos < text.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid and take one byte, as every invalid byte does.
constexpr DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t rune;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  if (text.size() - pos <= need) return {kReplacementChar, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kReplacementChar, 1};
  }
  return {rune, need + 1};
}

// Bytes of the well-formed sequence at text[pos] (pos < text.size()); 0 when the byte
// there starts none.
constexpr std::size_t ValidRuneSize(std::string_view text, std::size_t pos) {
  const DecodedRune r = DecodeRune(text, pos);
  return r.rune == kReplacementChar && r.size == 1 ? 0 : r.size;
}

// Whether all of `text` is well-formed UTF-8.
constexpr bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = ValidRuneSize(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends the UTF-8 form of `rune`; surrogates and values above U+10FFFF append U+FFFD.
inline void AppendRune(std::string& out, char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementChar;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// Appends the UTF-8 form of all the UTF-16 units (zero units included): surrogate pairs
// joined, an unpaired surrogate becomes U+FFFD.
inline void AppendUtf16AsUtf8(std::string& out, std::span<const std::uint16_t> units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      AppendRune(out, u);  // a lone surrogate becomes U+FFFD
    }
  }
}

// The UTF-16 units of `text`; every invalid byte becomes one U+FFFD unit.
inline std::vector<std::uint16_t> Utf8ToUtf16(std::string_view text) {
  std::vector<std::uint16_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune r = DecodeRune(text, pos);
    pos += r.size;
    char32_t c = r.rune;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

}  // namespace runtime
