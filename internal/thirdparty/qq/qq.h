// Channel "qq": QQ mini games. A fresh login code is exchanged with QQ's code-to-session
// service, optionally with the mini game's encrypted user data, which is decrypted with the
// session key of that exchange; a client that knows its openid logs in on it directly. The
// account space and channel id are the other QQ paths' ("qq" + MD5 of the openid, the
// "mobileqq" channel id).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/urltemplate.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::qq {

inline constexpr std::string_view kKey = "qq";

struct EntityQQ {
  std::string ID;      // not used: the QQ application id comes with the request
  std::string Secret;  // a secret: never logged
};

class Qq : public Thirdpartyer {
 public:
  // Keys code2session_url (QQ application id, secret, code) and apps (platform application
  // id -> id, secret).
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

  struct User;

 private:
  boost::asio::awaitable<runtime::Result<User>> FetchUser(const Params& params,
                                                          std::string appid,
                                                          std::string code) const;

  // Written by Config at start-up, read without locks afterwards.
  UrlTemplate code2SessionURL_;
  std::map<std::uint32_t, EntityQQ> apps_;
};

// Enters the adapter under "qq" (initialisation only).
void Register();

}  // namespace thirdparty::qq
