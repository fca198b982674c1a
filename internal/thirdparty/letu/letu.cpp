/*
 * Asks the game centre about a player with one unsigned GET and names the account "letu-" plus the
 * openid of the request. Config supplies the endpoint, which Verify extends with the query. A
 * failed call, an unreadable reply and a non-zero status each end the login with their own error.
 */
#include "internal/thirdparty/letu/letu.h"

#include <fmt/format.h>

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/gamecentre.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/sign.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"

namespace thirdparty::letu {
namespace {

// The application id the letu game centre knows this platform by.
constexpr std::string_view kAppID = "200002";

}  // namespace

runtime::Status Letu::Config(const std::string& section) {
  std::string url;
  auto st = DecodeSection(section, kKey, {{"userinfo_url", &url}});
  if (!st) return st;
  // Reached only when the section decoded, so a bad one keeps the former endpoint.
  UserInfoURL = std::move(url);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Letu::Verify(Params& params) {
  auto token = Require(params, "token", "param(token) is required");
  if (!token) co_return Failed(token.error());
  auto openid = Require(params, "openid", "params(openid) is required");
  if (!openid) co_return Failed(openid.error());

  // The game centre reads its parameters in this order.
  std::string url = UserInfoURL + "?" +
                    JoinPairs({{"com", std::string(kGameCentreCom)},
                               {"task", std::string(kGameCentreTask)},
                               {"appid", std::string(kAppID)},
                               {"tnow", std::to_string(UnixSeconds())},
                               {"openid", utils::QueryEscape(*openid)},
                               {"token", utils::QueryEscape(*token)}});
  // The parameters already stand in the URL, where their order is kept, so none are handed over
  // here. Of those, only openid and token come from the player, and both were escaped before
  // joining.
  httpclient::Values noParams;
  auto body = co_await CallGet(std::move(url), std::move(noParams));
  if (!body) {
    // Only the configured part of the URL is shown, and redacted, because the full one carries the
    // token.
    co_return Failed(fmt::format("get failed, url: {}, error: {}", RedactURL(UserInfoURL),
                                 body.error().message()));
  }
  auto reply = DecodeGameCentreReply(*body);
  if (!reply) co_return Failed(reply.error());
  // Any status but 0 is a refusal, and the number is passed along beside the text.
  if (reply->Status != 0) {
    co_return Refused(reply->Status, runtime::Error(fmt::format(
                                         "verify letu failed, code: {}, msg: {}", reply->Status,
                                         reply->Msg)));
  }
  Result r = GameCentreResult(*reply, "letu-" + *openid, "");
  // This must come after GameCentreResult: it replaces the nickname set there and empties the one
  // in the reply.
  r.NickName = std::move(reply->Data.Nick);  // an empty nickname stays empty
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Letu>()); }

}  // namespace thirdparty::letu
