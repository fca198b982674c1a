// Unicode lower-casing from the program's own table: no installed locale involved.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// The simple lower-case mapping of one code point (itself when it has none).
char32_t ToLowerRune(char32_t c);
// Every code point of `text` lower-cased; bytes that are not UTF-8 are kept as they are.
std::string ToLower(std::string_view text);

}  // namespace utils
