/*
 * Hashes a text with MD5 and returns it as 32 lower-case hex digits, throwing if OpenSSL reports a
 * failure.
 */
#include "internal/thirdparty/testkit/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace thirdparty::testkit {

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest MD5 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // MD5 gives 16 bytes, and each takes two digits.
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace thirdparty::testkit
