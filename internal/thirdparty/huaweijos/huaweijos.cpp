/*
 * Signs a player in either from what the client states or through a remote check of the player
 * signature. Config loads the settings and application entries that the second route depends on.
 * Verify tries the stated route first, and otherwise needs a player, a matching application entry
 * and a return code of 0 before it builds the Result.
 */
#include "internal/thirdparty/huaweijos/huaweijos.h"

#include <fmt/format.h>

#include "internal/pkg/thirdparty/text.h"

namespace thirdparty::huaweijos {
namespace {

constexpr std::string_view kLeftOut[] = {"type", "displayName", "rawdata", "udid"};

}  // namespace

runtime::Status HuaweiJos::Config(const std::string& section) {
  return DecodePlayerSignSection(section, kKey, settings_, Apps);
}

boost::asio::awaitable<VerifyResult> HuaweiJos::Verify(Params& params) {
  // This stands before RequirePlayerSign because a login settled here carries no need for
  // signature parameters, an application entry or a remote call.
  if (auto stated = PlayerSignShortcut(params)) co_return std::move(*stated);
  auto player = RequirePlayerSign(params);
  if (!player) co_return Failed(player.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const std::uint32_t channelID = params.NodeContext.ChannelID;
  const EntityApp* app = FindAppChan(Apps, appID, channelID);
  if (!app) {
    co_return Failed(
        fmt::format("get hwjos appinfo failed, appid: {}, channelid: {}", appID, channelID));
  }

  const PlayerSignCall call{settings_.APIURL,
                            settings_.MethodCheckPlayerSign,
                            kLeftOut,
                            {{"Content-Type", "application/x-www-form-urlencoded"}}};
  auto reply = co_await CheckPlayerSign(params, *app, call);
  if (!reply) co_return Failed(reply.error());
  if (reply->rtnCode != 0) {
    co_return Failed(
        fmt::format("verify hwjos failed, params: {}, result: {}", reply->signedText, reply->body));
  }
  Result r;
  // The "hw" prefix is the one the huaweih5 channel uses, so player "42" is "hw42" in both; OpenID
  // keeps the bare "42".
  r.UserName = "hw" + *player;
  r.OpenID = *player;
  r.NickName = NickOr(params.Get("displayName"), r.UserName);
  r.Sex = 1;
  r.UserFrom = HuaweiUserFrom();
  co_return r;
}

void Register() { Set(kKey, std::make_shared<HuaweiJos>()); }

}  // namespace thirdparty::huaweijos
