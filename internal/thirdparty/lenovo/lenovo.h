// Channel "qihu360", served by the Lenovo adapter: the token is sent to Lenovo's auth
// endpoint, and the login is then refused, as this channel is not supported.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/pkg/thirdparty/urltemplate.h"

namespace thirdparty::lenovo {

inline constexpr std::string_view kKey = "qihu360";

// Only the presence of an application's entry matters.
struct EntityApp {
  std::string ID;
  std::string Key;
  std::string Secret;  // a secret
};

class Lenovo : public Thirdpartyer {
 public:
  // auth_url: 2 placeholders (the token, the application id in decimal).
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  // Written by Config at start-up only.
  UrlTemplate AuthURL;
  std::map<std::uint32_t, EntityApp> Apps;
};

// Enters the adapter under "qihu360" (initialisation only).
void Register();

}  // namespace thirdparty::lenovo
