// Channel "mih5": the Xiaomi H5 session check, an HMAC-SHA1 signed form POST; the account is
// the SDK logins' ("xiaomi-" + uid) under the channel id of "xiaomi".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/misession.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::xiaomih5 {

inline constexpr std::string_view kKey = "mih5";

class XiaomiH5 : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string APIURL;                   // api_url
  std::map<std::uint32_t, MiApp> Apps;  // apps: application id -> Xiaomi app
};

// Enters the adapter under "mih5" (initialisation only).
void Register();

}  // namespace thirdparty::xiaomih5
