/*
 * Cuts bytes from the ends of a text and returns views into it, so nothing is copied and a result
 * must not outlive the caller's characters.
 */
#include "utils/trim.h"

namespace utils {

namespace {

// NEL is encoded as C2 85 and NBSP as C2 A0, so both share this first byte.
constexpr unsigned char kUtf8Lead = 0xC2;

bool IsLatin1SpaceTail(unsigned char c) { return c == 0x85 || c == 0xA0; }

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view TrimLeftSet(std::string_view s, std::string_view set) {
  const auto b = s.find_first_not_of(set);
  // Needed when every byte is in the set: substr(npos) would throw.
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

std::string_view TrimRightSet(std::string_view s, std::string_view set) {
  const auto e = s.find_last_not_of(set);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string_view TrimSet(std::string_view s, std::string_view set) {
  return TrimRightSet(TrimLeftSet(s, set), set);
}

std::string_view TrimLatin1Space(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  while (!s.empty()) {
    if (IsAsciiSpace(at(0))) {
      s.remove_prefix(1);
    } else if (s.size() >= 2 && at(0) == kUtf8Lead && IsLatin1SpaceTail(at(1))) {
      s.remove_prefix(2);
    } else {
      break;
    }
  }
  while (!s.empty()) {
    const std::size_t last = s.size() - 1;
    if (IsAsciiSpace(at(last))) {
      s.remove_suffix(1);
    } else if (last >= 1 && at(last - 1) == kUtf8Lead && IsLatin1SpaceTail(at(last))) {
      // The tail goes only together with its lead byte: "à" is C3 A0 and must not lose its A0.
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace utils
