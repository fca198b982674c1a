// Codings and digests of the channel adapters' signatures.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"

namespace thirdparty {

// Standard base64 with padding.
std::string Base64Std(std::string_view bytes);
// Lower-case hexadecimal of the bytes.
std::string HexLower(std::string_view bytes);
// Hexadecimal of either case to bytes: "hex: odd length" or "hex: invalid byte at N".
runtime::Result<std::string> HexDecode(std::string_view hex);
// The same, stopping at the first pair that is not two hexadecimal digits (the bytes
// decoded before it are given).
std::string HexDecodeLax(std::string_view hex);
// Upper-case hexadecimal MD5 (32 characters).
std::string Md5Upper(std::string_view text);
// Lower-case hexadecimal HMAC-SHA256 of `data` under `key` (64 characters).
std::string HmacSha256Hex(std::string_view data, std::string_view key);
// Comparison whose time does not depend on where the texts differ (signatures, tokens).
bool EqualConstantTime(std::string_view a, std::string_view b);
// The same, ASCII letters compared without regard to case (hexadecimal signatures).
bool EqualFoldConstantTime(std::string_view a, std::string_view b);

}  // namespace thirdparty
