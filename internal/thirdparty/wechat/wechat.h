// Channel "wechat": the OAuth2 code of the WeChat app or of a web page opened in WeChat, the
// code of a WeChat mini game (optionally with the mini game's encrypted user data), or the
// second login of a client that already knows its openid. Besides the Result, side keys for
// the caller's later steps (registration gate, risk rank, account upgrade, user events) are
// written into the request's parameters.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/urltemplate.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::wechat {

inline constexpr std::string_view kKey = "wechat";

class Wechat : public Thirdpartyer {
 public:
  // Keys oauth2_url (application id, secret, code), userinfo_url (access token, openid) and
  // jscode2session_url (application id, secret, code).
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

  struct User;

 private:
  boost::asio::awaitable<runtime::Result<User>> AppUser(std::string wechatID, std::string secret,
                                                        std::string code) const;
  boost::asio::awaitable<runtime::Result<User>> MinGameUser(const Params& params,
                                                            std::string wechatID,
                                                            std::string secret, std::string code,
                                                            int loginType) const;

  // Written by Config at start-up, read without locks afterwards.
  UrlTemplate oauth2URL_;
  UrlTemplate userInfoURL_;
  UrlTemplate jsCode2SessionURL_;
};

// Enters the adapter under "wechat" (initialisation only).
void Register();

}  // namespace thirdparty::wechat
