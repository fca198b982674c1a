// Channel "dd": the player's profile fetched from the dd user-info service with a KT signed
// GET; the account is named after the open id the service answers with.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::dd {

inline constexpr std::string_view kKey = "dd";

class Dd : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string UserInfoURL;  // userinfo_url
  std::string Key;          // key, sent as X-KT-AppKey
  std::string Secret;       // secret: signs, never sent
};

// Enters the adapter under "dd" (initialisation only).
void Register();

}  // namespace thirdparty::dd
