/*
 * Fills ids from OpenSSL's random generator, then overwrites their marker bits; as text, each byte
 * gives its high digit first, so 0x0A becomes "0a".
 */
#include "utils/uuid.h"

#include <openssl/rand.h>

namespace utils {

std::string UUID::Str() const {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

UUID GenerateUUID() {
  UUID u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) return u;
  u.bytes[8] = (u.bytes[8] | 0x40) & 0x7F;
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  return u;
}

}  // namespace utils
