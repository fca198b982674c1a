// Number and text conversions, pattern checks and random texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

// `s` as a decimal whole number (optional sign, nothing else); `d` when it is not one
// or does not fit.
std::int64_t Atoi(std::string_view s, std::int64_t d = 0);
std::int64_t Atoi64(std::string_view s, std::int64_t d = 0);
// Atoi64(s) (0 when not a number) taken as unsigned: -1 gives 2^64-1.
std::uint64_t AtoUi(std::string_view s);

std::string Itoa(std::int64_t i);
std::string I32toA(std::int32_t i);
std::string I64toA(std::int64_t i);
std::string Ui32toA(std::uint32_t i);

// `str` without leading and trailing spaces, CR, LF and tabs.
std::string Trim(std::string_view str);

// A piece counted in code points. A negative `start` counts from the end; a positive
// `length` takes at most that many from `start`, a negative one at most -length ending at
// `start` (at the end when `start` is 0), 0 runs to the end. `start` past the end: "".
// Bytes outside the piece are never touched; an invalid byte counts as one character.
std::string Substr(std::string_view str, std::int64_t start, std::int64_t length = 0);

template <class T>
T Ternary(bool b, T trueVal, T falseVal) {
  return b ? std::move(trueVal) : std::move(falseVal);
}

// True when the regular expression `pat` (RE2 syntax) matches anywhere in `data`.
// Patterns are fixed texts of the program: an invalid one throws std::invalid_argument.
bool CheckString(std::string_view data, std::string_view pat);
// Phone-number check of this module (not anchored at the end).
bool CheckPhone(std::string_view phone);

// `l` characters of [0-9a-z] from a time-seeded generator: not fit for secrets.
std::string RandString(std::size_t l);

}  // namespace utils
