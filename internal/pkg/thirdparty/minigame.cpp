/*
 * Opens AES-CBC data in one pass through OpenSSL. DecryptMiniGameData decodes its three texts,
 * picks the cipher by key length, checks the IV and data lengths, and only then creates a context
 * and decrypts. Failures come back as a MiniGameDecryptError whose kind tells a bad key size from
 * the other faults.
 */
#include "internal/pkg/thirdparty/minigame.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "utils/codec.h"

namespace thirdparty {
namespace {

constexpr std::size_t kBlock = 16;

std::string PlusForSpace(std::string_view s) {
  std::string out(s);
  std::ranges::replace(out, ' ', '+');
  return out;
}

// The key length alone selects AES-128, 192 or 256; another length gives nullptr, which the caller
// reports as KeySize.
const EVP_CIPHER* CipherFor(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

std::unexpected<MiniGameDecryptError> Fault(MiniGameDecryptError::Kind kind, std::string text) {
  return std::unexpected(MiniGameDecryptError{kind, runtime::Error(std::move(text))});
}

}  // namespace

std::expected<std::string, MiniGameDecryptError> DecryptMiniGameData(std::string_view encryptedData,
                                                                     std::string_view iv,
                                                                     std::string_view sessionKey) {
  // The session key is decoded as it came, without the space repair the other two texts get.
  const std::string key = utils::Base64Decode(sessionKey);
  const std::string vec = utils::Base64Decode(PlusForSpace(iv));
  const std::string data = utils::Base64Decode(PlusForSpace(encryptedData));

  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) {
    return Fault(MiniGameDecryptError::Kind::KeySize,
                 "invalid key size " + std::to_string(key.size()));
  }
  if (vec.size() != kBlock) {
    return Fault(MiniGameDecryptError::Kind::Length, "IV length must equal block size");
  }
  if (data.size() % kBlock != 0) {
    return Fault(MiniGameDecryptError::Kind::Length, "input not full blocks");
  }
  // Empty data passes the block check, since 0 % 16 is 0, and ends here, but only after the key
  // and IV were accepted.
  if (data.empty()) return std::string();

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::string out(data.size(), '\0');
  int n = 0;
  // The && chain stops at the first failure, so no later call sees a null or half-prepared
  // context. Padding must be off before the update: with it on, OpenSSL holds back the last block,
  // so 32 bytes of input would give n = 16 and fail the size check below.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(vec.data())) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) == 1;
  // Whole blocks without padding removal: the update step has written everything.
  if (!ok || static_cast<std::size_t>(n) != data.size()) {
    return Fault(MiniGameDecryptError::Kind::Length, "aes-cbc decryption failed");
  }
  return out;
}

}  // namespace thirdparty
