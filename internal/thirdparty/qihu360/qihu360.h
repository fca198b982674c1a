// Channel "login360": a Qihoo 360 player, proved by a GET of 360's user endpoint with the
// access token, or taken on the client's openid.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/pkg/thirdparty/urltemplate.h"

namespace thirdparty::qihu360 {

inline constexpr std::string_view kKey = "login360";

class Qihu360 : public Thirdpartyer {
 public:
  // verify_login_url: 1 placeholder (the access token).
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  UrlTemplate VerifyLoginURL;  // written by Config at start-up only
};

// Enters the adapter under "login360" (initialisation only).
void Register();

}  // namespace thirdparty::qihu360
