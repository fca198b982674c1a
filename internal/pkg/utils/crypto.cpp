/*
 * Computes repeated MD5 digests of passwords and seals or opens texts with AES-GCM through
 * OpenSSL's EVP interface. Both AES functions choose the cipher by key length and set up a fresh
 * context in two steps, the nonce length before the key and nonce. Sealing writes nonce,
 * ciphertext and tag into one string; opening splits it by the same sizes and returns the
 * plaintext only after the tag has been verified.
 */
#include "internal/pkg/utils/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "utils/codec.h"

namespace pkgutils {

namespace {

// These two sizes define the stored layout, so changing either makes values sealed earlier
// unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Lets CtxPtr free the context on each early return.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

runtime::Result<const EVP_CIPHER*> GcmFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return runtime::Fail("invalid key size " + std::to_string(key.size()));
  }
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

runtime::Error CipherFailure() { return runtime::Error("cipher failure"); }

}  // namespace

std::string PasswordMd5(std::string_view str, int t) {
  std::string text(str);
  for (int i = 0; i < t; ++i) {
    text = utils::Md5Sum(text);
    // Upper-casing belongs inside the loop: the next round hashes this text, and lower-case digits
    // would give another digest.
    for (char& c : text) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

runtime::Result<std::string> AESGcmEncrypt(std::string_view raw, std::string_view key32B) {
  auto cipher = GcmFor(key32B);
  if (!cipher) return runtime::Fail(cipher.error());
  std::string out(kNonceSize + raw.size() + kTagSize, '\0');
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one.
  if (RAND_bytes(U(out), kNonceSize) != 1) return runtime::Fail("random source failed");

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The nonce length has to be set before the nonce is loaded, hence the second init with a null
  // cipher.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key32B), U(out)) != 1) {
    return runtime::Fail(CipherFailure());
  }
  unsigned char* body = U(out) + kNonceSize;
  if (!raw.empty() &&
      EVP_EncryptUpdate(ctx.get(), body, &len, U(raw), static_cast<int>(raw.size())) != 1) {
    return runtime::Fail(CipherFailure());
  }
  int tail = 0;
  // The tag exists only after the final call. GCM adds no padding, so the tag goes directly behind
  // the raw.size() bytes of ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + raw.size()) != 1) {
    return runtime::Fail(CipherFailure());
  }
  return out;
}

runtime::Result<std::string> AESGcmDecrypt(std::string_view encryptedData,
                                           std::string_view key32B) {
  auto cipher = GcmFor(key32B);
  if (!cipher) return runtime::Fail(cipher.error());
  // Below 12 bytes not even the nonce fits; 12 to 27 bytes hold a nonce but no room for a full
  // tag, which counts as failed authentication.
  if (encryptedData.size() < kNonceSize) return runtime::Fail("encrypted data is too short");
  if (encryptedData.size() < kNonceSize + kTagSize) {
    return runtime::Fail("message authentication failed");
  }
  const std::string_view nonce = encryptedData.substr(0, kNonceSize);
  const std::string_view body =
      encryptedData.substr(kNonceSize, encryptedData.size() - kNonceSize - kTagSize);
  std::string tag(encryptedData.substr(encryptedData.size() - kTagSize));

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key32B), U(nonce)) != 1) {
    return runtime::Fail(CipherFailure());
  }
  std::string plain(body.size(), '\0');
  int len = 0;
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(body), static_cast<int>(body.size())) != 1) {
    return runtime::Fail(CipherFailure());
  }
  // The expected tag must be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return runtime::Fail(CipherFailure());
  }
  int tail = 0;
  // With an empty body `plain` has no room, so the final call gets this buffer as its output.
  unsigned char scratch[16];
  // Until this call succeeds `plain` holds unverified bytes; the error return discards them.
  if (EVP_DecryptFinal_ex(ctx.get(), body.empty() ? scratch : U(plain) + len, &tail) != 1) {
    return runtime::Fail("message authentication failed");
  }
  return plain;
}

}  // namespace pkgutils
