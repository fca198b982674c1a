// Channel "ximi": the client sends a record signed by "encrypting" it with the channel's RSA
// private key; it is opened with the configured public key, and the channel's
// user-information endpoint names the player.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/pkg/thirdparty/urltemplate.h"

namespace thirdparty::ximi {

inline constexpr std::string_view kKey = "ximi";

class Ximi : public Thirdpartyer {
 public:
  // get_userinfo_url: 1 placeholder (the signature record as JSON); get_userinfo_url_new:
  // 3 placeholders (Uid, Chanelid, the sign text); pub_key: base64 PKIX public key.
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  UrlTemplate GetUserInfoURL;
  UrlTemplate GetUserInfoURLNew;
  std::string PubKey;
};

// Enters the adapter under "ximi" (initialisation only).
void Register();

}  // namespace thirdparty::ximi
