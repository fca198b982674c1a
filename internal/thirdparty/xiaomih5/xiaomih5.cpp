/*
 * Checks a Xiaomi H5 session with a signed form POST and builds the login from the session and uid
 * the client sent. It shares parameter signing, reply decoding and the basic result with the
 * Xiaomi SDK login, then sets its own channel id and session hook.
 */
#include "internal/thirdparty/xiaomih5/xiaomih5.h"

#include <fmt/format.h>

#include "configs/thirdparty.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"

namespace thirdparty::xiaomih5 {

runtime::Status XiaomiH5::Config(const std::string& section) {
  std::string url;
  std::map<std::uint32_t, MiApp> apps;
  auto st = DecodeSection(section, kKey, {{"api_url", &url}, MiApps(&apps)});
  // On failure the members keep their old values, because decoding fills locals first.
  if (!st) return st;
  APIURL = std::move(url);
  Apps = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> XiaomiH5::Verify(Params& params) {
  auto session = Require(params, "session", "param(session) is required");
  if (!session) co_return Failed(session.error());
  auto uid = Require(params, "uid", "param(uid) is required");
  if (!uid) co_return Failed(uid.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const MiApp* app = FindApp(Apps, appID);
  if (!app) co_return Failed(fmt::format("get mih5 appinfo failed, appid: {}", appID));

  httpclient::Values form = MiSessionParams(*app, *session, *uid);
  httpclient::Values header{{"Content-Type", "application/x-www-form-urlencoded"}};
  // The call consumes its string, so it gets a copy and APIURL stays intact for later logins.
  std::string url = APIURL;
  auto body = co_await CallPostForm(std::move(url), std::move(form), std::move(header));
  if (!body) {
    co_return Failed(
        fmt::format("post failed, url: {}, error: {}", RedactURL(APIURL), body.error().message()));
  }
  auto reply = DecodeMiVerifyResult(*body);
  if (!reply) co_return Failed(reply.error());
  if (reply->ErrCode != kMiVerifyCodeOK) {
    // 1520 included: the H5 client has no re-authorise step.
    co_return Refused(reply->ErrCode,
                      runtime::Error(fmt::format("mih5 verify failed, code: {}, msg: {}",
                                                 reply->ErrCode, reply->ErrMsg)));
  }
  // The shared result comes first because the next two assignments override parts of it: the
  // channel id becomes that of "xiaomi", and the hook is replaced by one that stores the session
  // under miH5_session as well.
  Result r = MiSessionResult(params, *session, *uid);
  r.UserFrom = configs::GetUserFrom("xiaomi");
  r.AfterLogin =
      SaveSession({{"mi_session", *session}, {"miH5_session", *session}, {"mi_uid", *uid}});
  co_return r;
}

void Register() { Set(kKey, std::make_shared<XiaomiH5>()); }

}  // namespace thirdparty::xiaomih5
