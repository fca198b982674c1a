/*
 * Implements the bounds check behind ByteReader's sized reads and the conversions for UTF-16 text
 * and IPv4 addresses.
 */
#include "gprotocol/bytes.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "internal/pkg/runtime/utf8.h"
#include "internal/pkg/utils/bytes.h"

namespace gprotocol {

Bytes Uint32ToBytes(std::uint32_t n) {
  Bytes b(4);
  PutU32(b.data(), n);
  return b;
}

const std::uint8_t* ByteReader::Take(std::size_t n) {
  // Comparing with Remaining avoids the overflow that pos_ + n could have, and a throw leaves the
  // position unmoved.
  if (n > Remaining()) {
    throw ProtocolError(
        fmt::format("short body: {} bytes wanted at {}, {} left", n, pos_, Remaining()));
  }
  const std::uint8_t* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

std::string Uint16SliceToBytes(std::span<const std::uint16_t> buf, int /*start*/) {
  std::string out;
  out.reserve(buf.size());
  runtime::AppendUtf16AsUtf8(out, buf);
  return out;
}

std::uint32_t Ip2long(std::string_view ip) {
  if (ip.size() >= INET6_ADDRSTRLEN + 8) return 0;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(ip);
  std::uint8_t a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
           a[3];
  }
  if (inet_pton(AF_INET6, text.c_str(), a) == 1) {
    // Only the mapped form counts: ten zero bytes, two of 0xFF, then the four octets; 1, 2, 3, 4
    // give 0x01020304.
    for (int i = 0; i < 10; ++i) {
      if (a[i] != 0) return 0;
    }
    if (a[10] != 0xFF || a[11] != 0xFF) return 0;
    return (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) |
           (std::uint32_t{a[14]} << 8) | a[15];
  }
  return 0;
}

std::string Long2ip(std::uint32_t ip) { return pkgutils::Long2IP(ip); }

}  // namespace gprotocol
