/*
 * Checks a web login token with a signed form POST and builds an account from the numeric uid in
 * the reply. Config fills the address and the app table that Verify reads. Verify signs with the
 * app's secret, then tests the reply's code before its uid and leaves a hook that stores the
 * session after login.
 */
#include "internal/thirdparty/xiaomiweb/xiaomiweb.h"

#include <fmt/format.h>

#include "configs/thirdparty.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/misession.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"

namespace thirdparty::xiaomiweb {

runtime::Status Xiaomiweb::Config(const std::string& section) {
  std::string url;
  std::map<std::uint32_t, EntityXiaomiwebApp> apps;
  // The lambda binds the keys of one app entry to its members, and AppMap uses it to fill the
  // local map; the member map is replaced after the whole section has decoded.
  auto st = DecodeSection(section, kKey,
                          {{"api_url", &url},
                           AppMap("apps", &apps, [](EntityXiaomiwebApp& a) -> SectionFields {
                             return {{"game_id", &a.GameID},
                                     {"secret_key", &a.SecretKey},
                                     {"app_id", &a.AppID}};
                           })});
  if (!st) return st;
  APIURL = std::move(url);
  Apps = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Xiaomiweb::Verify(Params& params) {
  auto token = Require(params, "token", "param(token) is required");
  if (!token) co_return Failed(token.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const EntityXiaomiwebApp* app = FindApp(Apps, appID);
  if (!app) co_return Failed(fmt::format("get miweb appinfo failed, appid: {}", appID));

  // A millisecond count whole to the second.
  httpclient::Values form{{"token", *token},
                          {"timestamp", std::to_string(UnixSeconds() * 1000)},
                          {"appId", app->AppID},
                          {"gameId", app->GameID}};
  // The right side is evaluated before form["sign"] inserts its key, so the signature does not
  // cover itself. For app w1, game g1 and token t1 the signed text is
  // "appId=w1&gameId=g1&timestamp=1700000000000&token=t1&" followed by the secret.
  form["sign"] = utils::Md5Sum(utils::MapToRawStr(form) + "&" + app->SecretKey);
  httpclient::Values header{{"Content-Type", "application/x-www-form-urlencoded"}};
  std::string url = APIURL;
  auto body = co_await CallPostForm(std::move(url), std::move(form), std::move(header));
  if (!body) {
    co_return Failed(
        fmt::format("post failed, url: {}, error: {}", RedactURL(APIURL), body.error().message()));
  }

  // The uid starts at 0, the value RequireID rejects below.
  std::int64_t code = 0, uid = 0;
  std::int32_t sex = 0;
  std::string msg, nick, avatar;
  if (auto st = DecodeRecord(std::string_view(*body),
                             {{"code", &code},
                              {"msg", &msg},
                              {"data",
                               {{"uid", &uid},
                                {"nickname", &nick},
                                {"avatar", &avatar},
                                {"sex", &sex}}}});
      !st) {
    co_return Failed("unmarshal error: " + st.error().message());
  }
  // The code is tested before the uid, because a refusal may come without data and would otherwise
  // be reported as an empty uid.
  if (code != kMiVerifyCodeOK) {
    runtime::Error err(fmt::format("miweb verify failed, code: {}, msg: {}", code, msg));
    if (code == kMiReauthorise) co_return FailWith(err, std::string(kReauthoriseMsg));
    co_return Refused(code, err);
  }
  if (auto st = RequireID(uid, "uid"); !st) co_return Failed(st.error());

  Result r;
  r.UserName = fmt::format("mi-{}", uid);
  r.OpenID = std::to_string(uid);
  r.Sex = sex;
  r.AvatarURL = std::move(avatar);
  // UserName must be set by now, as it stands in for an empty nickname: uid 77 gives "mi-77" for
  // both.
  r.NickName = NickOr(std::move(nick), r.UserName);
  r.UserFrom = configs::GetUserFrom("xiaomi");
  // The web client's own session and uid, as it sent them.
  r.AfterLogin = SaveSession({{"mi_session", params.Get("session")}, {"mi_uid", params.Get("uid")}});
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Xiaomiweb>()); }

}  // namespace thirdparty::xiaomiweb
