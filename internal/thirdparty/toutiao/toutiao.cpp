/*
 * Checks a Toutiao login by posting the uid, the access token and the application's client key,
 * and accepts it on the endpoint's verdict. Config must have filled the URL and the application
 * map before Verify runs, as Verify reads both. Register enters one adapter object, so the logins
 * under the key share those fields, and Verify leaves them unchanged.
 */
#include "internal/thirdparty/toutiao/toutiao.h"

#include <fmt/format.h>

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"

namespace thirdparty::toutiao {

runtime::Status Toutiao::Config(const std::string& section) {
  std::string url;
  std::map<std::uint32_t, EntityAppToutiao> apps;
  auto st = DecodeSection(
      section, kKey,
      {{"check_user_url", &url}, AppMap("apps", &apps, [](EntityAppToutiao& a) -> SectionFields {
         return {{"client_key", &a.ClientKey},
                 {"client_secret", &a.ClientSecret},
                 {"pay_key", &a.PayKey}};
       })});
  if (!st) return st;
  // Both values are stored only after the whole section has decoded, so a failed decode leaves the
  // earlier settings in place.
  CheckUserURL = std::move(url);
  Apps = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Toutiao::Verify(Params& params) {
  auto uid = Require(params, "uid", "param(uid) is required");
  if (!uid) co_return Failed(uid.error());
  auto token = Require(params, "token", "param(token) is required");
  if (!token) co_return Failed(token.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const EntityAppToutiao* app = FindApp(Apps, appID);
  if (!app) co_return Failed(fmt::format("get toutiao appinfo failed, appid: {}", appID));

  // No header at all: Toutiao's endpoint takes the form without a content type.
  std::string url = CheckUserURL;
  httpclient::Values form = {
      {"client_key", app->ClientKey}, {"access_token", *token}, {"uid", *uid}};
  httpclient::Values noHeader;
  auto body = co_await CallPostForm(std::move(url), std::move(form), std::move(noHeader));
  if (!body) co_return Failed("post error: " + body.error().message());

  std::string message, description;
  // 0 is a refusing value: only a verify_result of 1 passes below.
  std::int64_t verifyResult = 0, errCode = 0;
  if (auto st = DecodeRecord(*body, {{"message", &message},
                                     {"data",
                                      {{"verify_result", &verifyResult},
                                       {"error_code", &errCode},
                                       {"description", &description}}}});
      !st) {
    co_return Failed("unmarshal error: " + st.error().message());
  }
  // Either sign refuses: message "error" with verify_result 1 fails, and so does "success" with 0.
  // A missing message is no refusal in itself.
  if (message == "error" || verifyResult != 1) {
    co_return Failed("toutiao verify error: " + description);
  }
  Result r;
  r.UserName = "Tt" + *uid;
  r.NickName = r.UserName;
  // Moved last, since UserName is built from *uid above: uid "u 1" gives "Ttu 1".
  r.OpenID = std::move(*uid);
  r.Sex = 1;
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Toutiao>()); }

}  // namespace thirdparty::toutiao
