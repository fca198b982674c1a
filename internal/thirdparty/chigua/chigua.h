// Channel "chigua": the player's id and token POSTed as a form signed with a double-hex MD5
// over the sorted parameters and the application key.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::chigua {

inline constexpr std::string_view kKey = "chigua";

class ChiGua : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string AppID;      // app_id
  std::string AppKey;     // app_key: signs, never sent or shown
  std::string VerifyURL;  // verify_url
};

// Enters the adapter under "chigua" (initialisation only).
void Register();

}  // namespace thirdparty::chigua
