// Password digests and AES-GCM sealing of short identities.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"

namespace pkgutils {

// `str` after `t` rounds of "replace by the upper-case hex MD5 of the text"; t <= 0 gives
// `str` unchanged.
std::string PasswordMd5(std::string_view str, int t);

// nonce(12, random) || ciphertext || tag(16) of `raw` under a 16-, 24- or 32-byte key,
// without additional data.
runtime::Result<std::string> AESGcmEncrypt(std::string_view raw, std::string_view key32B);
// Opens what AESGcmEncrypt sealed. Errors: "invalid key size N", "encrypted data is too
// short", "message authentication failed".
runtime::Result<std::string> AESGcmDecrypt(std::string_view encryptedData, std::string_view key32B);

}  // namespace pkgutils
