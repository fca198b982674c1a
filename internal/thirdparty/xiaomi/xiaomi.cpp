/*
 * Checks a Xiaomi session with a signed GET and turns the reply's code into a login, a
 * re-authorise message or a refusal. One class serves two channels: Register creates two objects,
 * and key_ decides which section Config reads, so their addresses and apps stay apart.
 */
#include "internal/thirdparty/xiaomi/xiaomi.h"

#include <fmt/format.h>

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"

namespace thirdparty::xiaomi {

runtime::Status Xiaomi::Config(const std::string& section) {
  std::string url;
  std::map<std::uint32_t, MiApp> apps;
  auto st = DecodeSection(section, key_, {{"verify_session_url", &url}, MiApps(&apps)});
  // Decoding goes into locals, so a bad section leaves both members as they were.
  if (!st) return st;
  VerifySessionURL = std::move(url);
  Apps = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Xiaomi::Verify(Params& params) {
  auto session = Require(params, "session", "param(session) is required");
  if (!session) co_return Failed(session.error());
  auto uid = Require(params, "uid", "param(uid) is required");
  if (!uid) co_return Failed(uid.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const MiApp* app = FindApp(Apps, appID);
  if (!app) co_return Failed(fmt::format("get xiaome appinfo failed, appid: {}", appID));

  httpclient::Values query = MiSessionParams(*app, *session, *uid);
  // A copy, because the call takes its string by move and the member is needed by later logins.
  std::string url = VerifySessionURL;
  auto body = co_await CallGet(std::move(url), std::move(query));
  if (!body) {
    co_return Failed(fmt::format("get failed, url: {}, error: {}", RedactURL(VerifySessionURL),
                                 body.error().message()));
  }
  auto reply = DecodeMiVerifyResult(*body);
  if (!reply) co_return Failed(reply.error());
  if (reply->ErrCode == kMiVerifyCodeOK) co_return MiSessionResult(params, *session, *uid);

  runtime::Error err(
      fmt::format("xiaomi verify failed, code: {}, msg: {}", reply->ErrCode, reply->ErrMsg));
  // The re-authorise code carries its own message for the client; other failure codes get the
  // general refusal.
  if (reply->ErrCode == kMiReauthorise) co_return FailWith(err, std::string(kReauthoriseMsg));
  co_return Refused(reply->ErrCode, err);
}

void Register() {
  Set(kKey, std::make_shared<Xiaomi>(kKey));
  Set(kGoldKey, std::make_shared<Xiaomi>(kGoldKey));
}

}  // namespace thirdparty::xiaomi
