// The 16-byte id of a connection, an HTTP request or a split message.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "internal/pkg/runtime/error.h"

namespace gprotocol {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // 8-4-4-4-12 lower-case hex (the `guid` field of log lines).
  std::string String() const;
  // The same 32 hex digits without dashes.
  std::string Str() const;
  // CRC-32 (IEEE) of the 16 bytes (the `rid` field of log lines).
  std::uint32_t Int() const;
  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

struct UUIDHash {
  std::size_t operator()(const UUID& u) const noexcept;
};

// A new version-1 (time-based) UUID: strictly increasing 100 ns time stamp, a random
// clock sequence and the hardware address of the first interface (a random multicast
// node when there is none). Safe from any thread.
runtime::Result<UUID> GenerateUUID();

}  // namespace gprotocol
