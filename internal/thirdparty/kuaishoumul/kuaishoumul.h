// Channel "kuaishoumul": players of several Kuaishou mini games, each game chosen by the
// request's application and channel; the game token is checked at Kuaishou's user-information
// endpoint. Every refusal carries a coded reply text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::kuaishoumul {

inline constexpr std::string_view kKey = "kuaishoumul";

// One mini game.
struct Config {
  std::string AppID;  // Kuaishou's app id of the game
};

class KuaiShouMul : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  // Written by Config at start-up only.
  std::map<std::string, kuaishoumul::Config> Apps;  // "<app id>-<channel id>"
  std::string UserInfoURL;
};

// Enters the adapter under "kuaishoumul" (initialisation only).
void Register();

}  // namespace thirdparty::kuaishoumul
