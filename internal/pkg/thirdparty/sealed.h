// Sealed openids: an identity a channel proved once, sealed under the adapter's own key and
// handed to the client, so that later logins present the sealed text instead of a new
// credential. The text is the lower-case hexadecimal of nonce(12) || AES-GCM ciphertext ||
// tag(16), without additional data.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"

namespace thirdparty {

// The 32-byte key of a section's "aes_key_32B_hex" (64 hexadecimal digits of either case);
// anything else fails with "aes_key_32B_hex: want 64 hexadecimal digits" (the value is
// never shown).
runtime::Result<std::string> SealingKey(std::string_view hex);

// Seals `plain` under `key`; "invalid key size N" for a key that is not usable.
runtime::Result<std::string> SealOpenID(std::string_view plain, std::string_view key);
// Opens a sealed text (hexadecimal of either case). Errors: the hexadecimal decoder's,
// "encrypted data is too short", "message authentication failed", "invalid key size N".
runtime::Result<std::string> OpenOpenID(std::string_view sealed, std::string_view key);

}  // namespace thirdparty
