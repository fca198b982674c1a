// Channel "baidu": Baidu's login-state API is asked, by an MD5-signed form POST, whether the
// client's access token is valid; its signed reply carries the user id as query-escaped JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::baidu {

inline constexpr std::string_view kKey = "baidu";

struct EntityApp {
  std::string ID;      // Baidu's application id
  std::string Key;     // read, not used
  std::string Secret;  // signs; never sent
};

class Baidu : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  // Written by Config at start-up only.
  std::string URL;
  std::map<std::uint32_t, EntityApp> Apps;
};

// Enters the adapter under "baidu" (initialisation only).
void Register();

}  // namespace thirdparty::baidu
