/*
 * Encodes bytes as base64 or hexadecimal, computes the MD5 and HMAC-SHA256 texts that signatures
 * use, and compares such texts. Both hexadecimal decoders read digits through HexDigit and differ
 * in what a bad pair does: one fails, the other keeps the bytes it already has. The HMAC is
 * spelled by HexLower and so comes out in lower case, while EqualFoldConstantTime also accepts it
 * in upper case. The functions share no changing state, so calls need no order.
 */
#include "internal/pkg/thirdparty/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "utils/codec.h"

namespace thirdparty {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds letters only: '[' and '{' differ by the same bit as 'A' and 'a' but must stay distinct.
unsigned char FoldAscii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string Base64Std(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 1 byte gives 4, 4 bytes give 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

runtime::Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return runtime::Fail("hex: odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return runtime::Fail("hex: invalid byte at " + std::to_string(hi < 0 ? i : i + 1));
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string HexDecodeLax(std::string_view hex) {
  std::string out;
  // The bound i + 1 drops a lone last digit, so "414" gives the single byte 0x41.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Md5Upper(std::string_view text) {
  std::string out = utils::Md5Sum(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string HmacSha256Hex(std::string_view data, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  static const unsigned char kEmpty = 0;  // a non-null key for an empty one
  const unsigned char* k =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac,
                &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 unavailable");
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so lengths must match first.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool EqualFoldConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered with OR and the loop runs to the end, whichever byte differs.
    diff |= static_cast<unsigned char>(FoldAscii(static_cast<unsigned char>(a[i])) ^
                                       FoldAscii(static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace thirdparty
