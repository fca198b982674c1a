// Mini-game user data as WeChat and QQ seal it, made with OpenSSL directly (not with the
// adapters' code): AES-CBC with PKCS#7 padding, then standard base64.
#pragma once

#include <string>
#include <string_view>

namespace thirdparty::testkit {

// base64 of AES-CBC(PKCS#7(plain)) under `key` (16, 24 or 32 bytes) and `iv` (16 bytes).
std::string SealMiniGameData(std::string_view plain, std::string_view key, std::string_view iv);
// Standard base64 with padding.
std::string B64(std::string_view bytes);

}  // namespace thirdparty::testkit
