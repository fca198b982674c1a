// Channel "baidunet": Baidu's login-state API asked by an MD5-signed GET; its signed reply
// carries the user id as query-escaped base64 of JSON.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/baidustate.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::baidunet {

inline constexpr std::string_view kKey = "baidunet";

using EntityApp = BaiduApp;

class BaiduNet : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  BaiduLoginState State;  // written by Config at start-up only
};

// Enters the adapter under "baidunet" (initialisation only).
void Register();

}  // namespace thirdparty::baidunet
