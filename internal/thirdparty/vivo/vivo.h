// Channel "vivo": the player's vivo openid taken as the client states it, or the game SDK's
// auth token checked with vivo's login-verification endpoint. Both name the account "vivo"
// followed by the openid.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::vivo {

inline constexpr std::string_view kKey = "vivo";

class Vivo : public Thirdpartyer {
 public:
  // Key verify_login_url.
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string verifyLoginURL_;  // written by Config at start-up only
};

// Enters the adapter under "vivo" (initialisation only).
void Register();

}  // namespace thirdparty::vivo
