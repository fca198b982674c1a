// Channel "baidunet": Baidu's login-state API asked by an MD5-signed GET; its signed reply
// carries the user id as query-escaped base64 of JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::baidunet {

inline constexpr std::string_view kKey = "baidunet";

struct EntityApp {
  std::string ID;      // Baidu's application id
  std::string Key;     // read, not used
  std::string Secret;  // signs; never sent
};

class BaiduNet : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  // Written by Config at start-up only.
  std::string URL;
  std::map<std::uint32_t, EntityApp> Apps;
};

// Enters the adapter under "baidunet" (initialisation only).
void Register();

}  // namespace thirdparty::baidunet
