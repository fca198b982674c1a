/*
 * Decodes zero-terminated and fixed-width fields from byte buffers and turns UTF-16 units and IPv4
 * numbers into text. The readers that return a pair give the value and the bytes taken, which a
 * caller can add to its offset. A count of 0 means nothing was read.
 */
#include "internal/pkg/utils/bytes.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/pkg/runtime/utf8.h"

namespace pkgutils {

std::pair<Bytes, std::size_t> GetUint8Slice(std::span<const std::uint8_t> buf, std::size_t start) {
  if (start >= buf.size()) return {{}, 0};
  for (std::size_t i = start; i < buf.size(); ++i) {
    // Bytes 65, 66, 0 from start 0 give "AB" and 3; a zero right at `start` gives an empty text
    // and 1, not 0.
    if (buf[i] == 0) return {Bytes(buf.begin() + start, buf.begin() + i), i - start + 1};
  }
  return {{}, 0};
}

std::pair<std::string, std::size_t> GetString(std::span<const std::uint8_t> buf,
                                              std::size_t start) {
  auto [bytes, n] = GetUint8Slice(buf, start);
  return {std::string(bytes.begin(), bytes.end()), n};
}

std::string GetStringEx(std::span<const std::uint8_t> buf) {
  for (std::size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] == 0) return std::string(buf.begin(), buf.begin() + i);
  }
  return "";
}

std::pair<std::vector<std::uint16_t>, std::size_t> GetUint16Slice(std::span<const std::uint8_t> buf,
                                                                  std::size_t start) {
  // The first test keeps the unsigned subtraction from wrapping around.
  if (start >= buf.size() || buf.size() - start <= 2) return {{}, 0};
  // The terminator first, so the units take one allocation.
  for (std::size_t end = start; end + 1 < buf.size(); end += 2) {
    // Steps by whole units, so in 41 00 00 42 00 00 the zeros at offsets 1 and 2 do not end the
    // text; the result is 0x0041, 0x4200 and 6 bytes.
    if (buf[end] != 0 || buf[end + 1] != 0) continue;
    std::vector<std::uint16_t> units((end - start) / 2);
    for (std::size_t k = 0; k < units.size(); ++k) {
      units[k] = static_cast<std::uint16_t>(buf[start + 2 * k] | (buf[start + 2 * k + 1] << 8));
    }
    return {std::move(units), end + 2 - start};
  }
  return {{}, 0};
}

std::vector<std::uint16_t> GetUint16SliceWithLength(std::span<const std::uint8_t> buf,
                                                    std::size_t start, std::size_t length) {
  // Halving the remaining bytes avoids the overflow that doubling a huge `length` could cause.
  if (start > buf.size() || (buf.size() - start) / 2 < length) return {};
  std::vector<std::uint16_t> units(length);
  for (std::size_t k = 0; k < length; ++k) {
    const std::size_t i = start + 2 * k;
    units[k] = static_cast<std::uint16_t>(buf[i] | (buf[i + 1] << 8));
  }
  return units;
}

std::string Uint16s2String(std::span<const std::uint16_t> buf, std::size_t start) {
  if (start >= buf.size()) return "";
  auto units = buf.subspan(start);
  // Without a zero unit, find returns the end and the whole rest is kept.
  units = units.first(
      static_cast<std::size_t>(std::find(units.begin(), units.end(), 0) - units.begin()));
  std::string out;
  runtime::AppendUtf16AsUtf8(out, units);
  return out;
}

std::string Long2IP(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

}  // namespace pkgutils
