/*
 * Seals and opens openids as hexadecimal text. SealingKey turns the configured digits into the raw
 * key that the other two take; sealing encrypts and then encodes, opening decodes and then
 * decrypts, and the first failing step's error is returned.
 */
#include "internal/pkg/thirdparty/sealed.h"

#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/utils/crypto.h"

namespace thirdparty {

runtime::Result<std::string> SealingKey(std::string_view hex) {
  auto key = HexDecode(hex);
  if (!key || key->size() != 32) return runtime::Fail("aes_key_32B_hex: want 64 hexadecimal digits");
  return key;
}

runtime::Result<std::string> SealOpenID(std::string_view plain, std::string_view key) {
  auto sealed = pkgutils::AESGcmEncrypt(plain, key);
  if (!sealed) return sealed;
  return HexLower(*sealed);
}

runtime::Result<std::string> OpenOpenID(std::string_view sealed, std::string_view key) {
  auto raw = HexDecode(sealed);
  if (!raw) return raw;
  return pkgutils::AESGcmDecrypt(*raw, key);
}

}  // namespace thirdparty
