// Channel "lh": a partner with two applications, "lh" and "qy". The client's access token is
// POSTed with signed headers and the partner answers with the player's openid; the token and
// openid are kept on the business Redis after the login.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::lh {

inline constexpr std::string_view kKey = "lh";

struct EntityLH {
  std::string UserInfoURLTest;
  std::string UserInfoURL;
  std::string Key;     // sent as the AppKey header
  std::string Secret;  // signs; never sent
};

class Lh : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  // Written by Config at start-up only; an application without any of its keys is absent.
  std::optional<EntityLH> LhApp;
  std::optional<EntityLH> QyApp;
  // Whether a client's isTest "1" reaches the test endpoint; off, such logins go to production.
  bool AllowTestEndpoints = false;
};

// Enters the adapter under "lh" (initialisation only).
void Register();

}  // namespace thirdparty::lh
