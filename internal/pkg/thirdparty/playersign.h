// The Huawei player-sign check shared by the Huawei game adapters: the client's login
// parameters, the application's identity and a CP signature (RSA-SHA256 under the
// application's private key) posted to the channel's check-player-sign API.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/pkg/httpclient/url.h"
#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty {

// One application of the check. PriKey is a secret of the configuration.
struct PlayerSignApp {
  std::string AppID;   // Huawei application id, sent as appId
  std::string CpID;    // developer id, sent as cpId
  std::string PubKey;  // base64 body of a PKIX public key
  std::string PriKey;  // base64 body of a PKCS #8 private key
};

// The entry's keys in an "apps" map of a section.
SectionFields PlayerSignAppFields(PlayerSignApp& app);

// A section of a player-sign adapter.
struct PlayerSignSettings {
  std::string APIURL;                 // api_url
  std::string MethodCheckPlayerSign;  // method_check_player_sign
};
SectionFields PlayerSignSettingsFields(PlayerSignSettings& s);

// Decodes a player-sign section (api_url, method_check_player_sign, apps) into fresh values
// and keeps them when the whole section decoded. `apps` is keyed by application id, or by
// text ("1001-7" or "1001").
template <class Key>
runtime::Status DecodePlayerSignSection(const std::string& text, std::string_view name,
                                        PlayerSignSettings& settings,
                                        std::map<Key, PlayerSignApp>& apps) {
  PlayerSignSettings s;
  std::map<Key, PlayerSignApp> a;
  SectionFields fields = PlayerSignSettingsFields(s);
  if constexpr (std::is_same_v<Key, std::string>) {
    fields.push_back(AppChanMap("apps", &a, PlayerSignAppFields));
  } else {
    fields.push_back(AppMap("apps", &a, PlayerSignAppFields));
  }
  if (auto st = DecodeSection(text, name, fields); !st) return st;
  settings = std::move(s);
  apps = std::move(a);
  return runtime::Ok();
}

// The parameters every check needs, in this order: playerId, ts, playerLevel, playerSSign
// ("param(playerId) is required", ...); gives the playerId.
runtime::Result<std::string> RequirePlayerSign(const Params& params);

// The client-stated route of the adapters that have one: none when `openid` is empty; else
// the player "hw" + playerId (required) with that openid.
std::optional<VerifyResult> PlayerSignShortcut(const Params& params);

// The channel id the Huawei adapters share: the "huawei" entry of the userfrom table.
std::uint16_t HuaweiUserFrom();

struct PlayerSignCall {
  std::string apiUrl;
  std::string method;                         // sent as method
  std::span<const std::string_view> leftOut;  // request parameters neither signed nor sent
  httpclient::Values header;
};

struct PlayerSignReply {
  std::int64_t rtnCode = 0;
  std::string signedText;  // as errors may show it (PlayerSignForLog)
  std::string body;        // as errors may show it (BodyForLog)
};

// Signs and posts the request's parameters; the reply's rtnCode, whatever it is, comes back.
// Errors: "sign err: %s", "post failed, url: %v, body: %v, error: %v", "unmarshal error: %v".
boost::asio::awaitable<runtime::Result<PlayerSignReply>> CheckPlayerSign(
    const Params& params, const PlayerSignApp& app, const PlayerSignCall& call);

// The signed text or the posted body of the check as errors show it: the player's and the
// CP signature masked.
std::string PlayerSignForLog(std::string_view text);

}  // namespace thirdparty
