// Channel "meituan": Meituan mini games. A first login sends a login code, which the
// code-to-session endpoint turns into the player's user ids and an access token; the first
// user id is sealed under the adapter's own key and handed back as the openid, which later
// logins present instead of a new code. The HTTP account API opens the same sealed texts
// with the same section (ParseConfig, OpenUserName).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::meituan {

inline constexpr std::string_view kKey = "meituan";

struct AppConfig {
  std::string AppID;
  std::string Secret;  // a secret
};

// The section "meituan" of thirdparty.yaml.
struct MeiTuanConfig {
  std::map<std::uint32_t, AppConfig> Apps;  // by the request's application id
  std::string JScode2sessionURL;
  std::string UserInfoURL;  // read, not used
  std::string AESKey32BHex;
};

// Decodes the section; the sealing key is decoded into `aesKey` ("aes_key_32B_hex: want 64
// hexadecimal digits" when it is not 64 digits, and `aesKey` stays empty).
runtime::Status ParseConfig(const std::string& section, MeiTuanConfig& conf, std::string& aesKey);

// The account name of a user id: its 8 bytes, most significant first, as 16 lower-case
// hexadecimal digits.
std::string UserName(std::uint64_t userID);
// The sealed openid of a user id under the 32-byte key.
runtime::Result<std::string> SealUserID(std::uint64_t userID, std::string_view aesKey);
// Opens a sealed openid (either case): the account name of its plaintext (16 digits for a
// user id). Errors: the hexadecimal decoder's and the cipher's.
runtime::Result<std::string> OpenUserName(std::string_view openid, std::string_view aesKey);

// The decoded "data" of a code-to-session reply.
struct AccessTokenResponse {
  std::vector<std::uint64_t> MgcIDs;
  std::uint64_t UnionID = 0;
  std::vector<std::string> MgcIDsStr;
  std::string AccessToken;  // a secret
};

class MeiTuan : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  boost::asio::awaitable<runtime::Result<AccessTokenResponse>> getAccessToken(AppConfig app,
                                                                              std::string code);

  MeiTuanConfig conf_;
  std::string aesKey;  // 32 bytes once configured; a secret
};

// Enters the adapter under "meituan" (initialisation only).
void Register();

}  // namespace thirdparty::meituan
