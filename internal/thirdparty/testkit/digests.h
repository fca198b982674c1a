// Digests and codings the channel fakes recompute signatures with: straight OpenSSL calls, so a fault
// in the adapters' own digest helpers cannot hide behind the same helper in the fake.
#pragma once

#include <string>
#include <string_view>

namespace thirdparty::testkit {

// Lower-case hexadecimal of the bytes (MD5 is md5.h's, base64 minigame.h's).
std::string Hex(std::string_view bytes);
// Every byte but the unreserved ones (A-Z a-z 0-9 - _ . ~) as %XX, a space too: how channels
// escape the values they sign.
std::string PercentEncode(std::string_view v);
// The raw bytes of HMAC-SHA1 and HMAC-SHA256 of `data` under `key`.
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

}  // namespace thirdparty::testkit
