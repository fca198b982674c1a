/*
 * Signs a quick-game player in from the client's own statement or, failing that, through a remote
 * check of the player signature. Config must have loaded the settings and the application map
 * before the second route can work. Verify picks the application by id alone, and builds the
 * account after the check returns 0.
 */
#include "internal/thirdparty/huaweiquickgame/huaweiquickgame.h"

#include <fmt/format.h>

#include "internal/pkg/thirdparty/text.h"

namespace thirdparty::huaweiquickgame {
namespace {

constexpr std::string_view kLeftOut[] = {"type", "displayName", "rawdata", "udid"};
constexpr std::size_t kNickBytes = 8;

}  // namespace

runtime::Status HuaweiQuickGame::Config(const std::string& section) {
  return DecodePlayerSignSection(section, kKey, settings_, Apps);
}

boost::asio::awaitable<VerifyResult> HuaweiQuickGame::Verify(Params& params) {
  if (auto stated = PlayerSignShortcut(params)) co_return std::move(*stated);
  auto player = RequirePlayerSign(params);
  if (!player) co_return Failed(player.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const EntityApp* app = FindApp(Apps, appID);
  if (!app) co_return Failed(fmt::format("get hwquickgame appinfo failed, appid: {}", appID));

  const PlayerSignCall call{settings_.APIURL,
                            settings_.MethodCheckPlayerSign,
                            kLeftOut,
                            {{"Content-Type", "application/x-www-form-urlencoded"}}};
  auto reply = co_await CheckPlayerSign(params, *app, call);
  if (!reply) co_return Failed(reply.error());
  if (reply->rtnCode != 0) {
    co_return Failed(fmt::format("verify hwquickgame failed, params: {}, result: {}",
                                 reply->signedText, reply->body));
  }
  Result r;
  // The "hwqg" prefix keeps these accounts apart from those of the "hw" channels even when the
  // player id is the same.
  r.UserName = "hwqg" + *player;
  r.OpenID = *player;
  // The cut follows the fallback, so both kinds of name are limited: for player "123456" without a
  // displayName, the 10 bytes of "hwqg123456" go into the 8-byte cut, while UserName keeps its
  // full length.
  r.NickName = CutBytes(NickOr(params.Get("displayName"), r.UserName), kNickBytes);
  r.AvatarURL = params.Get("imageUri");
  r.Sex = 1;
  r.UserFrom = HuaweiUserFrom();
  co_return r;
}

void Register() { Set(kKey, std::make_shared<HuaweiQuickGame>()); }

}  // namespace thirdparty::huaweiquickgame
