// Cutting a set of characters from the ends of a text. Callers cut different sets on
// purpose (a header value keeps its vertical tab, a command keeps its quotes): each names
// the one it cuts.
#pragma once

#include <string_view>

namespace utils {

// Space, tab, CR and LF.
inline constexpr std::string_view kBlanks = " \t\r\n";
// Space and tab.
inline constexpr std::string_view kSpaceTab = " \t";
// Space, tab, LF, VT, FF and CR (white space of the C locale).
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without the leading and trailing bytes that are in `set`.
std::string_view TrimSet(std::string_view s, std::string_view set);
std::string_view TrimLeftSet(std::string_view s, std::string_view set);
std::string_view TrimRightSet(std::string_view s, std::string_view set);

// `s` without leading and trailing kAsciiSpace and the UTF-8 forms of NEL (U+0085) and
// NBSP (U+00A0).
std::string_view TrimLatin1Space(std::string_view s);

}  // namespace utils
