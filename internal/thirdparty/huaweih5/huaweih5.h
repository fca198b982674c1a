// Channel "huaweih5": a Huawei H5 player proved by the channel's check of the player
// signature, the application entry chosen by the connection's application id.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "internal/pkg/thirdparty/playersign.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::huaweih5 {

inline constexpr std::string_view kKey = "huaweih5";

using EntityApp = PlayerSignApp;

class HuaweiH5 : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  PlayerSignSettings settings_;
  std::map<std::uint32_t, EntityApp> Apps;
};

// Enters the adapter under "huaweih5" (initialisation only).
void Register();

}  // namespace thirdparty::huaweih5
