// Channel "douyinh5": Douyin mini games. A login code (and an optional anonymous code) is
// exchanged with Douyin's code-to-session service for the player's openid; a client that
// knows its openid logs in on it directly. One Douyin application for the whole server.
#pragma once

#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::douyinh5 {

inline constexpr std::string_view kKey = "douyinh5";

class DouyinH5 : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  // Written by Config at start-up only. Secret never leaves the request.
  std::string AppID;
  std::string Secret;
  std::string Jscode2sessionURL;
};

// Enters the adapter under "douyinh5" (initialisation only).
void Register();

}  // namespace thirdparty::douyinh5
