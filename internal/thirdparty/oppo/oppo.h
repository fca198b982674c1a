// Channel "oppo": the OPPO game SDK's token check, a GET whose OAuth-style base text and
// HMAC-SHA1 signature travel in the "param" and "oauthsignature" headers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::oppo {

inline constexpr std::string_view kKey = "oppo";

struct EntityApp {
  std::string ID;      // id: not sent
  std::string Key;     // key: the OAuth consumer key
  std::string Secret;  // secret: signs, never sent or shown
};

class Oppo : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string UserInfoURL;                  // user_info_url
  std::string PubKey;                       // pub_key: must be set; no check uses it
  std::map<std::uint32_t, EntityApp> Apps;  // apps: application id -> OPPO app
};

// Enters the adapter under "oppo" (initialisation only).
void Register();

}  // namespace thirdparty::oppo
