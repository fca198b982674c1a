// AES-CBC sealing of the SDK's OpenID data: PKCS #7 padding, the key's first 16 bytes as IV,
// standard base64 with padding on the wire.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"

namespace dizazovi {

inline constexpr std::size_t kBlockSize = 16;

// The cipher of one application key. Immutable once made; shared freely between tasks.
// The key bytes never leave this object (no accessor, no formatting).
class AESData {
 public:
  // Encrypts `padded` (a multiple of the block size).
  std::string Encrypt(std::string_view padded) const;
  // Decrypts `ciphertext` (a non-empty multiple of the block size); the padding stays.
  runtime::Result<std::string> Decrypt(std::string_view ciphertext) const;
  std::size_t keySize() const { return key_.size(); }

  ~AESData();
  AESData(const AESData&) = delete;
  AESData& operator=(const AESData&) = delete;

 private:
  friend runtime::Result<std::shared_ptr<const AESData>> NewAESData(std::string_view key);
  explicit AESData(std::string_view key) : key_(key) {}
  std::string key_;  // wiped on destruction
};

// A 16-, 24- or 32-byte key gives AES-128, -192 or -256; other lengths give
// "crypto/aes: invalid key size N".
runtime::Result<std::shared_ptr<const AESData>> NewAESData(std::string_view key);

// n bytes of value n (1..blockSize) up to the next multiple of blockSize.
std::string PKCS7Padding(std::string_view data, std::size_t blockSize = kBlockSize);
// The data without its padding; an error when `data` is not a non-empty multiple of 16 bytes
// or the padding is not well formed (length 1..16, every padding byte equal to it). The check
// takes the same time whatever the padding holds.
runtime::Result<std::string> PKCS7UnPadding(std::string_view data);

// Padding and encryption: the raw sealed bytes.
std::string AesEncryptWithPool(std::string_view content, const AESData& key);
// Decryption and unpadding; "" for a length that is not a non-empty multiple of 16 or bad
// padding.
std::string AesDecryptWithPool(std::string_view ciphertext, const AESData& key);

// Padding, encryption, base64.
std::string AesEncryptBase64String(std::string_view content, const AESData& key);
// The inverse; "" for bad base64, a length that is not a non-empty multiple of 16, or bad
// padding. The caller cannot tell these apart.
std::string AesDecryptBase64String(std::string_view content, const AESData& key);

}  // namespace dizazovi
