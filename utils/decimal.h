// Decimal whole numbers as Go's strconv reads them: an optional "+" or "-" and digits for
// signed types (ParseInt), digits only for unsigned ones (ParseUint). No blanks, no base
// prefix; the value must fit the type.
#pragma once

#include <charconv>
#include <expected>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace utils {

// The number, or std::errc::invalid_argument (not a number) / result_out_of_range.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::expected<T, std::errc> ParseDecimal(std::string_view s) {
  if constexpr (std::is_signed_v<T>) {
    // from_chars takes "-" but not "+".
    if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  }
  T v{};
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || p != end) return std::unexpected(std::errc::invalid_argument);
  if (ec != std::errc()) return std::unexpected(ec);
  return v;
}

// The number, or `fallback` when the text is not one or does not fit.
template <class T>
T DecimalOr(std::string_view s, T fallback) {
  return ParseDecimal<T>(s).value_or(fallback);
}

}  // namespace utils
