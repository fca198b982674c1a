// Channel "hwjos": a Huawei player proved by the channel's check of the player signature,
// the application entry chosen by application and channel ("1001-7", else "1001"); or,
// client-stated, by an openid.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/playersign.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::huaweijos {

inline constexpr std::string_view kKey = "hwjos";

using EntityApp = PlayerSignApp;

class HuaweiJos : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  PlayerSignSettings settings_;
  std::map<std::string, EntityApp> Apps;
};

// Enters the adapter under "hwjos" (initialisation only).
void Register();

}  // namespace thirdparty::huaweijos
