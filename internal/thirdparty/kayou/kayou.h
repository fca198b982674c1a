// Channel "kayou": the game-centre user-info command, POSTed as a form signed over public
// values to the application entry the request names.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::kayou {

inline constexpr std::string_view kKey = "kayou";

struct EntityKayouInfo {
  std::string ProURL;  // pro_url: the API endpoint
  std::string AppID;   // appid
  std::string Secret;  // secret: read, not used
};

class Kayou : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::map<std::string, EntityKayouInfo> AppInfos;  // appinfos: entry name -> entry
  bool AllowTestEndpoints = false;                   // allow_test_endpoints: "debug" may serve
};

// Enters the adapter under "kayou" (initialisation only).
void Register();

}  // namespace thirdparty::kayou
