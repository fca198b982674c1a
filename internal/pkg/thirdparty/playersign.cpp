/*
 * Runs the player-sign check from request parameters to return code. CheckPlayerSign merges the
 * request with the application's identity, has CpSign sign the resulting text, posts both and
 * reads rtnCode from the reply. RequirePlayerSign and PlayerSignShortcut work on the parameters
 * alone and are not called by CheckPlayerSign, so an adapter has to call them itself. Texts meant
 * for errors pass through PlayerSignForLog or BodyForLog first.
 */
#include "internal/pkg/thirdparty/playersign.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "configs/thirdparty.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/text.h"
#include "utils/codec.h"
#include "utils/rsa/rsa.h"

namespace thirdparty {
namespace {

// The configuration holds bare key bodies, so both are wrapped as PEM before the cipher is built.
// A key that does not load and a signing failure share the "sign err: " prefix.
runtime::Result<std::string> CpSign(std::string_view text, const PlayerSignApp& app) {
  namespace rsa = utils::rsa;
  auto cipher =
      rsa::NewDefault(rsa::WrapPEM(rsa::kLabelPKCS8, app.PriKey),
                      rsa::WrapPEM(rsa::kLabelPublic, app.PubKey), rsa::constant::Type::PKCS8);
  if (!cipher) return runtime::Fail("sign err: " + cipher.error().message());
  auto sig = (*cipher)->Sign(text, rsa::Hash::SHA256);
  if (!sig) return runtime::Fail("sign err: " + sig.error().message());
  return Base64Std(*sig);
}

}  // namespace

// The returned fields point into `app`, which must stay alive and in place until decoding is done.
SectionFields PlayerSignAppFields(PlayerSignApp& app) {
  return {{"app_id", &app.AppID},
          {"cp_id", &app.CpID},
          {"pub_key", &app.PubKey},
          {"pri_key", &app.PriKey}};
}

SectionFields PlayerSignSettingsFields(PlayerSignSettings& s) {
  return {{"api_url", &s.APIURL}, {"method_check_player_sign", &s.MethodCheckPlayerSign}};
}

runtime::Result<std::string> RequirePlayerSign(const Params& params) {
  auto player = Require(params, "playerId", "param(playerId) is required");
  if (!player) return player;
  // Stops at the first missing parameter, so the order of this list decides which error the client
  // sees.
  for (const auto& [key, text] : {std::pair{"ts", "param(ts) is required"},
                                  std::pair{"playerLevel", "param(playerLevel) is required"},
                                  std::pair{"playerSSign", "param(playerSSign) is required"}}) {
    if (auto v = Require(params, key, text); !v) return std::unexpected(v.error());
  }
  return player;
}

// Has three outcomes: nullopt when the route does not apply, a failure when openid came without
// playerId, and otherwise a finished player with no call to the channel.
std::optional<VerifyResult> PlayerSignShortcut(const Params& params) {
  std::string openid = params.Get("openid");
  if (openid.empty()) return std::nullopt;
  auto player = Require(params, "playerId", "param(playerId) is required");
  if (!player) return Failed(player.error());
  Result r;
  r.UserName = "hw" + *player;
  r.OpenID = std::move(openid);
  r.NickName = NickOr(params.Get("displayName"), r.UserName);
  r.Sex = 1;
  r.UserFrom = HuaweiUserFrom();
  return r;
}

std::uint16_t HuaweiUserFrom() { return configs::GetUserFrom("huawei"); }

std::string PlayerSignForLog(std::string_view text) {
  return RedactPairs(text, {"playerSSign", "cpSign"});
}

// The three parameters are references held across the await, so the caller must keep them, and
// what call.leftOut views, alive until the coroutine ends.
boost::asio::awaitable<runtime::Result<PlayerSignReply>> CheckPlayerSign(
    const Params& params, const PlayerSignApp& app, const PlayerSignCall& call) {
  std::map<std::string, std::string, std::less<>> fields;
  for (const auto& [key, values] : params.RawParams) {
    // Names without a value are skipped, and of a repeated name just the first value is signed and
    // sent.
    if (values.empty() || std::ranges::find(call.leftOut, key) != call.leftOut.end()) continue;
    fields.emplace(key, values.front());
  }
  // Set after the copy and by overwriting, so a request parameter named method, cpId or appId
  // cannot replace the configured value.
  fields.insert_or_assign("method", call.method);
  fields.insert_or_assign("cpId", app.CpID);
  fields.insert_or_assign("appId", app.AppID);

  PlayerSignReply out;
  const std::string text = utils::MapToRawStr(fields);
  out.signedText = PlayerSignForLog(text);
  auto sig = CpSign(text, app);
  if (!sig) co_return runtime::Fail(sig.error());
  // The posted body begins with exactly the text that was signed; cpSign follows it and is not
  // covered by the signature. Base64 may contain "+", "/" and "=", which is why it is escaped.
  std::string body = text + "&cpSign=" + utils::QueryEscape(*sig);

  std::string url = call.apiUrl;
  httpclient::Values header = call.header;
  // `body` is passed without a move because the error text below still needs it.
  auto reply = co_await CallPost(std::move(url), body, std::move(header));
  if (!reply) {
    co_return runtime::Fail(fmt::format("post failed, url: {}, body: {}, error: {}",
                                        httpclient::RedactURL(call.apiUrl), PlayerSignForLog(body),
                                        reply.error().message()));
  }
  out.body = BodyForLog(*reply);
  // Taken as raw JSON first, so that ReplyCode can do the conversion and report its own error.
  nlohmann::json code;
  if (auto st = DecodeRecord(std::string_view(*reply), {{"rtnCode", &code}}); !st) {
    co_return runtime::Fail("unmarshal error: " + st.error().message());
  }
  auto rtnCode = ReplyCode(code, "rtnCode");
  if (!rtnCode) co_return std::unexpected(std::move(rtnCode.error()));
  out.rtnCode = *rtnCode;
  co_return out;
}

}  // namespace thirdparty
