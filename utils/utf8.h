// UTF-8 code point reading and writing shared by the text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar for a byte that starts no valid sequence
  std::size_t size;  // bytes taken: 1 for an invalid byte
};

// Decodes the code point at text[pos] (pos < text.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid and take one byte, as every invalid byte does.
DecodedRune DecodeRune(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `rune`; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t rune);

}  // namespace utils
