/*
 * Encrypts a text with AES-CBC and returns the ciphertext as base64. SealMiniGameData checks the
 * key and iv sizes, encrypts in one pass and ends in B64, which can also be called alone.
 */
#include "internal/thirdparty/testkit/minigame.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace thirdparty::testkit {

std::string B64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock adds: 4 bytes need 9, and the resize to n leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string SealMiniGameData(std::string_view plain, std::string_view key, std::string_view iv) {
  // A wrong key length falls to AES-256 here, but the check below throws before the cipher is
  // used.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  if ((key.size() != 16 && key.size() != 24 && key.size() != 32) || iv.size() != 16) {
    throw std::invalid_argument("SealMiniGameData: key or iv size");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // Padding adds 1 to 16 bytes, so 16 plain bytes become 32.
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Update writes n bytes of whole blocks; Final puts the padded last block right after them.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &tail) != 1) {
    throw std::runtime_error("SealMiniGameData: OpenSSL failed");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return B64(out);
}

}  // namespace thirdparty::testkit
