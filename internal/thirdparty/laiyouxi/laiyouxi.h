// Channel "laiyouxi": the game-centre user-info command, POSTed as a form with the player's
// token and signed with the application secret, to the debug or release entry.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::laiyouxi {

inline constexpr std::string_view kKey = "laiyouxi";

struct EntityLaiyouxiLoginInfo {
  std::string ProURL;  // pro_url
  std::string AppID;   // app_id
  std::string Secret;  // secret: signs, never sent or shown
};

class Laiyouxi : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  EntityLaiyouxiLoginInfo Debug;    // debug
  EntityLaiyouxiLoginInfo Release;  // release
  bool AllowTestEndpoints = false;  // allow_test_endpoints: the debug entry may serve
};

// Enters the adapter under "laiyouxi" (initialisation only).
void Register();

}  // namespace thirdparty::laiyouxi
