/*
 * Seals text by padding it to whole blocks, encrypting it with AES-CBC and writing it as base64,
 * and opens it by the same steps in reverse. Both directions share one cipher routine with the
 * library's padding switched off, so padding is added and checked here. An AESData can be obtained
 * only through NewAESData, which admits just the key lengths that CipherFor knows. On the way
 * back, a failure at any step ends as an empty string.
 */
#include "dizazovi/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>

namespace dizazovi {
namespace {

// Each cipher is looked up once: a built-in cipher object is looked up again in the provider
// store, under its lock, at every set-up.
const EVP_CIPHER* CipherFor(std::size_t keySize) {
  // Function-local statics are initialised once even when several threads arrive together. The
  // fetched ciphers are kept for the life of the process and never freed.
  static EVP_CIPHER* const k128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* const k192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
  static EVP_CIPHER* const k256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  switch (keySize) {
    case 16:
      return k128;
    case 24:
      return k192;
    case 32:
      return k256;
    default:
      return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One CBC pass without OpenSSL's own padding; the caller handles padding.
runtime::Result<std::string> Cbc(const std::string& key, std::string_view in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return runtime::Fail("crypto/aes: out of memory");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The same pointer serves as key and IV. CBC reads 16 bytes of IV, and the shortest accepted key
  // has exactly that many.
  if (EVP_CipherInit_ex(ctx.get(), CipherFor(key.size()), nullptr, k, k, encrypt ? 1 : 0) != 1) {
    return runtime::Fail("crypto/aes: cipher set-up failed");
  }
  // With padding off, the final call adds no bytes and fails if the input was not a whole number
  // of blocks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The spare block is there because an update call may need room for up to one block more than
  // its input; the resize below trims the string to what was written.
  std::string out(in.size() + kBlockSize, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return runtime::Fail("crypto/aes: cipher failed");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  // Rounds up to whole groups of three: 1 to 3 bytes give 4 characters, 4 bytes give 8.
  std::string out((in.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v =
        (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One or two bytes are left. The single byte 0x4D gives v = 0x4D0000, whose top sextets are 19
  // and 16, so the output is "TQ==".
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    if (rest == 2) v |= std::uint8_t(in[i + 1]) << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding required; line breaks are skipped.
bool Base64Decode(std::string_view in, std::string& out) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Also keeps the inner loop in bounds, as it reads four characters at a time.
  if (clean.size() % 4 != 0) return false;
  out.clear();
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Only the last one or two characters of the last quantum may be padding.
        if (!last || j < 2) return false;
        ++pad;
        // Padding still shifts, so the data bytes land in the same place as in a full group.
        // "TQ==" gives 0x4D0000, and with two pads only the top byte 0x4D is kept.
        v <<= 6;
        continue;
      }
      // Refuses data after padding, as in "TQ=A".
      if (pad > 0) return false;
      int s = Sextet(c);
      if (s < 0) return false;
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return true;
}

// All ones when a < b, else zero; no branch on the values.
std::uint32_t LessMask(std::uint32_t a, std::uint32_t b) {
  // When a < b the subtraction wraps and sets the top bit: 3 - 5 is 0xFFFFFFFE, the shift gives 1,
  // and 0 - 1 is all ones. This holds only while both values are below 2^31; the callers here pass
  // at most 255.
  return static_cast<std::uint32_t>(0) - ((a - b) >> 31);
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset just before the memory is freed may be optimised
// away.
AESData::~AESData() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string AESData::Encrypt(std::string_view padded) const {
  // Set-up cannot fail for a key NewAESData accepted and a block-aligned input.
  return Cbc(key_, padded, true).value_or(std::string());
}

runtime::Result<std::string> AESData::Decrypt(std::string_view ciphertext) const {
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0) {
    return runtime::Fail("crypto/cipher: input not full blocks");
  }
  return Cbc(key_, ciphertext, false);
}

runtime::Result<std::shared_ptr<const AESData>> NewAESData(std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return runtime::Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  // The constructor is private and open only to this friend function, so make_shared could not
  // call it.
  return std::shared_ptr<const AESData>(new AESData(key));
}

std::string PKCS7Padding(std::string_view data, std::size_t blockSize) {
  // n is never 0: 5 bytes get 11 more, and 16 bytes get a whole extra block, so the last byte is
  // always a count. `blockSize` must lie between 1 and 255 for that count to fit in one byte.
  const std::size_t n = blockSize - data.size() % blockSize;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

runtime::Result<std::string> PKCS7UnPadding(std::string_view data) {
  if (data.empty() || data.size() % kBlockSize != 0) return runtime::Fail("invalid padding");
  const auto p = static_cast<std::uint32_t>(static_cast<std::uint8_t>(data.back()));
  // good stays all ones only when 1 <= p <= 16 and the last p bytes all equal p; every one
  // of the last 16 bytes is looked at whatever p is.
  std::uint32_t good = LessMask(0, p) & LessMask(p, kBlockSize + 1);
  for (std::uint32_t i = 0; i < kBlockSize; ++i) {
    const auto b = static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[data.size() - 1 - i]));
    const std::uint32_t inPad = LessMask(i, p);
    const std::uint32_t diff = b ^ p;
    // diff is 0 only when the byte equals p, and 0 is the only value below 1, so this mask is an
    // equality test without a branch.
    const std::uint32_t equal = LessMask(diff, 1);
    // Bytes outside the padding contribute all ones and change nothing. With p = 3, positions 0 to
    // 2 from the end must match, and one mismatch clears `good` for the rest of the loop.
    good &= ~inPad | equal;
  }
  if (good == 0) return runtime::Fail("invalid padding");
  return std::string(data.substr(0, data.size() - p));
}

std::string AesEncryptWithPool(std::string_view content, const AESData& key) {
  return key.Encrypt(PKCS7Padding(content, kBlockSize));
}

std::string AesDecryptWithPool(std::string_view ciphertext, const AESData& key) {
  auto plain = key.Decrypt(ciphertext);
  if (!plain) return {};
  auto unpadded = PKCS7UnPadding(*plain);
  // The unpadded text is a separate copy by now, so the decrypted buffer can be wiped, and this
  // happens before the padding result is looked at so that both outcomes are covered.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!unpadded) return {};
  return std::move(*unpadded);
}

std::string AesEncryptBase64String(std::string_view content, const AESData& key) {
  return Base64Encode(AesEncryptWithPool(content, key));
}

std::string AesDecryptBase64String(std::string_view content, const AESData& key) {
  std::string raw;
  // Empty input decodes successfully to no bytes; it is Decrypt that then refuses it for not being
  // a full block.
  if (!Base64Decode(content, raw)) return {};
  return AesDecryptWithPool(raw, key);
}

}  // namespace dizazovi
