// Channel "hwquickgame": a Huawei quick-game player proved by the channel's check of the
// player signature, the application entry chosen by the connection's application id; or,
// client-stated, by an openid.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "internal/pkg/thirdparty/playersign.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::huaweiquickgame {

inline constexpr std::string_view kKey = "hwquickgame";

using EntityApp = PlayerSignApp;

class HuaweiQuickGame : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  PlayerSignSettings settings_;
  std::map<std::uint32_t, EntityApp> Apps;
};

// Enters the adapter under "hwquickgame" (initialisation only).
void Register();

}  // namespace thirdparty::huaweiquickgame
