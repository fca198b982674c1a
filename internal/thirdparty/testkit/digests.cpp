/*
 * Hex and percent coding, and keyed digests through OpenSSL's HMAC. The digests come back as raw
 * bytes, so a printable signature takes a second step, such as Hex(HmacSha1(key, data)).
 */
#include "internal/thirdparty/testkit/digests.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace thirdparty::testkit {
namespace {

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// HMAC writes the digest length into n, 20 bytes for SHA-1 and 32 for SHA-256. Building the string
// from that length keeps zero bytes inside the digest.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that c >> 4 stays in 0..15: byte 0xAF gives "af", where a negative char would
  // index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string PercentEncode(std::string_view v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha1(), key, data);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}

}  // namespace thirdparty::testkit
