// Channel "douyin": the Douyin game SDK's access-token check, a form POST signed with a
// base64 HMAC-SHA1 over the sorted parameters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::douyin {

inline constexpr std::string_view kKey = "douyin";

struct EntityApp {
  std::int32_t ID = 0;  // id: the SDK's application id
  std::string Secret;   // secret: the HMAC key, never sent or shown
};

class Douyin : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string VerifyUserUrl;                // verify_user_url
  std::map<std::uint32_t, EntityApp> Apps;  // apps: application id -> entry
};

// Enters the adapter under "douyin" (initialisation only).
void Register();

}  // namespace thirdparty::douyin
