// Channel "liantongh5": China Unicom's H5 games. The client states the player's openid, or
// sends the channel's user token with its time stamp, which is checked by an MD5-signed GET;
// a player so verified is then reported to the channel's role callback.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::liantongh5 {

inline constexpr std::string_view kKey = "liantongh5";

class LiantongH5 : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  boost::asio::awaitable<void> RoleCallback(const std::string& uid,
                                            const std::string& userName) const;

  // Written by Config at start-up only.
  std::string AppID;
  std::string LoginKey;       // signs; never sent
  std::string VerifyUserUrl;  // holds a query already: pairs are appended with "&"
  std::string RoleCallbackUrl;
};

// Enters the adapter under "liantongh5" (initialisation only).
void Register();

}  // namespace thirdparty::liantongh5
