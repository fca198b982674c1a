// Channel "baidu": Baidu's login-state API is asked, by an MD5-signed form POST, whether the
// client's access token is valid; its signed reply carries the user id as query-escaped JSON.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/baidustate.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::baidu {

inline constexpr std::string_view kKey = "baidu";

using EntityApp = BaiduApp;

class Baidu : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  BaiduLoginState State;  // written by Config at start-up only
};

// Enters the adapter under "baidu" (initialisation only).
void Register();

}  // namespace thirdparty::baidu
