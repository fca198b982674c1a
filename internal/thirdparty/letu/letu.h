// Channel "letu": the game-centre user-info command as an unsigned GET with the platform's
// fixed application id.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::letu {

inline constexpr std::string_view kKey = "letu";

class Letu : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string UserInfoURL;  // userinfo_url
};

// Enters the adapter under "letu" (initialisation only).
void Register();

}  // namespace thirdparty::letu
