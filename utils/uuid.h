// Random 16-byte ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace utils {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};
  // The 32 lower-case hex digits, without separators.
  std::string Str() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

// 16 bytes from the secure random source, version nibble 4 and the top bits of byte 8 set
// to 01. Should the source fail, the bytes are given as they stand.
UUID GenerateUUID();

}  // namespace utils
