// Channel "miweb": the Xiaomi web token check, an MD5-signed form POST; accounts are "mi-" +
// the numeric uid (apart from the SDK's) under the channel id of "xiaomi".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::xiaomiweb {

inline constexpr std::string_view kKey = "miweb";

struct EntityXiaomiwebApp {
  std::string GameID;     // game_id
  std::string SecretKey;  // secret_key: signs, never sent or shown
  std::string AppID;      // app_id
};

class Xiaomiweb : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string APIURL;                                // api_url
  std::map<std::uint32_t, EntityXiaomiwebApp> Apps;  // apps: application id -> web app
};

// Enters the adapter under "miweb" (initialisation only).
void Register();

}  // namespace thirdparty::xiaomiweb
