// Channel "wechath5": web games inside WeChat whose WeChat login is handled by the
// platform's H5 login service; the client presents that service's token and the service
// names the account.
#pragma once

#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::wechath5 {

inline constexpr std::string_view kKey = "wechath5";

class WechatH5 : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string UserInfoURL;  // written by Config at start-up only
};

// Enters the adapter under "wechath5" (initialisation only).
void Register();

}  // namespace thirdparty::wechath5
