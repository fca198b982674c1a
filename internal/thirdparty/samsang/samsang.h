// Channel "samsang": a Samsung player proved by the token-information endpoint with the
// token signed under the application's RSA key (PKCS #1 v1.5, MD5), when the client sets
// is_newsx to "1"; otherwise the older, client-stated ids.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/pkg/thirdparty/urltemplate.h"

namespace thirdparty::samsang {

inline constexpr std::string_view kKey = "samsang";

struct EntityAppSamsung {
  std::string AppID;   // Samsung's app id, signed with the token
  std::string PubKey;  // base64 body of a PKIX public key
  std::string PriKey;  // base64 body of a PKCS #1 private key; a secret
};

// The signature of the current route: standard base64 of the RSA-MD5 signature of
// "appid=<AppID>&token=<token>". Key errors come back unchanged.
runtime::Result<std::string> samsangSign(std::string_view token, const EntityAppSamsung& app);

class Samsang : public Thirdpartyer {
 public:
  // token_info_url: 3 placeholders (application id, token, signature).
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  boost::asio::awaitable<VerifyResult> VerifyToken(Params& params);

  UrlTemplate TokenInfoURL;
  std::map<std::uint32_t, EntityAppSamsung> Apps;
};

// Enters the adapter under "samsang" (initialisation only).
void Register();

}  // namespace thirdparty::samsang
