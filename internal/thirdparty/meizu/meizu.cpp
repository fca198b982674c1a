/*
 * Checks a player's uid and session id by posting a signed form to the configured address and
 * reading a JSON reply. Config fills the address and the application table, and Verify reads both,
 * so Config has to succeed before logins can. Verify refuses missing parameters and unknown
 * applications before it makes the call. Failed carries errors found on this side or in transport,
 * while Refused carries the code of a reply other than 200.
 */
#include "internal/thirdparty/meizu/meizu.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/pkg/httpclient/url.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "utils/codec.h"

namespace thirdparty::meizu {

// Decodes into locals and moves them into the members at the end, so a section that fails to
// decode leaves the earlier settings whole.
runtime::Status Meizu::Config(const std::string& section) {
  std::string url;
  std::map<std::uint32_t, EntityApp> apps;
  if (auto st = DecodeSection(
          section, kKey,
          {{"check_session_url", &url},
           AppMap("apps", &apps, [](EntityApp& a) -> SectionFields {
             return {{"id", &a.ID}, {"key", &a.Key}, {"secret", &a.Secret}};
           })});
      !st) {
    return st;
  }
  checkSessionURL_ = std::move(url);
  apps_ = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Meizu::Verify(Params& params) {
  auto uid = Require(params, "uid", "param(uid) is required");
  if (!uid) co_return Failed(uid.error());
  auto session = Require(params, "session", "param(session) is required");
  if (!session) co_return Failed(session.error());
  if (auto name = Require(params, "name", "param(name) is required"); !name) {
    co_return Failed(name.error());
  }
  const EntityApp* app = FindApp(apps_, params.NodeContext.AppID);
  if (!app) {
    co_return Failed(fmt::format("get appinfo failed, appid: {}", params.NodeContext.AppID));
  }

  // Whole seconds since the epoch, a ten-digit number at present.
  const std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  httpclient::Values form{
      {"app_id", app->ID}, {"session_id", *session}, {"ts", ts}, {"uid", *uid}};
  // Signs the four fields as they stand now, then ":" and the application's secret. For uid "u1"
  // the text is "app_id=...&session_id=...&ts=...&uid=u1:" followed by the secret. sign and
  // sign_type must be added afterwards, or they would become part of the signed text.
  const std::string sign = utils::Md5Sum(utils::MapToRawStr(form) + ":" + app->Secret);
  form["sign"] = sign;
  form["sign_type"] = "md5";
  httpclient::Values header{
      {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}};
  auto body = co_await CallPostForm(checkSessionURL_, std::move(form), std::move(header));
  if (!body) {
    co_return Failed(fmt::format("post faileld, url: {}, error: {}",
                                 httpclient::RedactURL(checkSessionURL_), body.error().message()));
  }
  std::int64_t code = 0;
  std::string message;
  // Fields the reply leaves out keep their initial values, so "{}" decodes without error to code 0
  // and is refused below.
  if (auto st = DecodeRecord(std::string_view(*body), {{"code", &code}, {"message", &message}});
      !st) {
    co_return Failed("unmarshal error: " + st.error().message());
  }
  if (code != 200) co_return Refused(code, runtime::Error(std::move(message)));
  Result r;
  // The uid follows the prefix directly: "u1" becomes "meizuu1".
  r.UserName = "meizu" + *uid;
  r.OpenID = *uid;
  r.Sex = 1;
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Meizu>()); }

}  // namespace thirdparty::meizu
