/*
 * Proves a player by passing the login's parameters to a remote signature check and accepting a
 * return code of 0. Config fills the settings and the application map that Verify reads, so it has
 * to run first. Verify finds the application before the request, so an unknown id fails without a
 * call.
 */
#include "internal/thirdparty/huaweih5/huaweih5.h"

#include <fmt/format.h>

#include "internal/pkg/thirdparty/text.h"

namespace thirdparty::huaweih5 {
namespace {

constexpr std::string_view kLeftOut[] = {"type", "displayName"};

}  // namespace

runtime::Status HuaweiH5::Config(const std::string& section) {
  return DecodePlayerSignSection(section, kKey, settings_, Apps);
}

boost::asio::awaitable<VerifyResult> HuaweiH5::Verify(Params& params) {
  auto player = RequirePlayerSign(params);
  if (!player) co_return Failed(player.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const EntityApp* app = FindApp(Apps, appID);
  if (!app) co_return Failed(fmt::format("get huaweih5 appinfo failed, appid: {}", appID));

  const PlayerSignCall call{settings_.APIURL, settings_.MethodCheckPlayerSign, kLeftOut, {}};
  auto reply = co_await CheckPlayerSign(params, *app, call);
  if (!reply) co_return Failed(reply.error());
  if (reply->rtnCode != 0) {
    co_return Failed(fmt::format("verify huaweih5 result: {}", reply->rtnCode));
  }
  Result r;
  // UserName is set first because it is also the nickname when displayName is empty: player "42"
  // is then shown as "hw42".
  r.UserName = "hw" + *player;
  r.NickName = NickOr(params.Get("displayName"), r.UserName);
  r.Sex = 1;
  r.UserFrom = HuaweiUserFrom();
  co_return r;
}

void Register() { Set(kKey, std::make_shared<HuaweiH5>()); }

}  // namespace thirdparty::huaweih5
