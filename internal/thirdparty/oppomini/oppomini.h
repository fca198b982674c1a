// Channel "oppomini": OPPO mini games; the player's user information fetched with a GET
// signed by an upper-case MD5 over the application's key, secret and package name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::oppomini {

inline constexpr std::string_view kKey = "oppomini";

struct EntityApp {
  std::string PkgName;  // pkg_name: the mini game's package name
  std::string Key;      // key: the app key, signed, never sent
  std::string Secret;   // secret: the app secret, signed, never sent or shown
};

class OppoMini : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string UserInfoURL;                  // userinfo_url
  std::map<std::uint32_t, EntityApp> Apps;  // apps: application id -> mini game
};

// Enters the adapter under "oppomini" (initialisation only).
void Register();

}  // namespace thirdparty::oppomini
