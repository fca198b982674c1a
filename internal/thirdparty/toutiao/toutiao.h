// Channel "toutiao": the player's uid and access token are checked by a form POST to
// Toutiao's check-user endpoint.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::toutiao {

inline constexpr std::string_view kKey = "toutiao";

struct EntityAppToutiao {
  std::string ClientKey;     // sent to Toutiao
  std::string ClientSecret;  // held, used by no check; a secret
  std::string PayKey;        // held, used by no check; a secret
};

class Toutiao : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  // Written by Config at start-up only.
  std::string CheckUserURL;
  std::map<std::uint32_t, EntityAppToutiao> Apps;
};

// Enters the adapter under "toutiao" (initialisation only).
void Register();

}  // namespace thirdparty::toutiao
