// Channel "meizu": the Meizu uid and session id checked with Meizu's session endpoint in an
// MD5-signed form POST; the account is "meizu" followed by the uid.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::meizu {

inline constexpr std::string_view kKey = "meizu";

struct EntityApp {
  std::string ID;      // the Meizu application id
  std::string Key;     // not used by the check
  std::string Secret;  // signing secret: never logged
};

class Meizu : public Thirdpartyer {
 public:
  // Keys check_session_url and apps (platform application id -> id, key, secret).
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  // Written by Config at start-up, read without locks afterwards.
  std::string checkSessionURL_;
  std::map<std::uint32_t, EntityApp> apps_;
};

// Enters the adapter under "meizu" (initialisation only).
void Register();

}  // namespace thirdparty::meizu
