// Channel "moston": an OAuth-style partner channel. The client sends either the player's
// openid, taken as stated, or an authorisation code, exchanged for an access token and then
// for the player's profile. Both name the account "mw" + MD5 of the openid.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/urltemplate.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::moston {

inline constexpr std::string_view kKey = "moston";

struct EntityMoston {
  UrlTemplate AccessTokenURL;  // key, secret, code
  UrlTemplate UserInfoURL;     // access token, openid
  std::string Key;
  std::string Secret;  // a secret: never logged
  std::string TokenCacheKey;
};

class Moston : public Thirdpartyer {
 public:
  // Keys access_token_url, userinfo_url, key, secret and token_cache_key.
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  // Made by Config at start-up (null until a section arrived), read without locks afterwards.
  std::shared_ptr<const EntityMoston> conf_;
};

// Enters the adapter under "moston" (initialisation only).
void Register();

}  // namespace thirdparty::moston
