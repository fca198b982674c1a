/*
 * Turns a stated openid, or a user token confirmed by a signed GET, into a "liantongh5" account.
 * Config fills the settings that Verify and RoleCallback read, so it has to run before logins. An
 * openid ends Verify at once; otherwise it signs and sends the token, decodes the reply, builds
 * the account and waits for RoleCallback. A failed callback is logged and does not change the
 * result.
 */
#include "internal/thirdparty/liantongh5/liantongh5.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/pkg/log/log.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/sign.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"

namespace thirdparty::liantongh5 {
namespace {

// The login waits for the callback, so this short limit bounds the delay a slow endpoint can add.
constexpr std::chrono::seconds kRoleCallbackTimeout{3};
// A reply value shown in an error.
constexpr std::size_t kShownBytes = 256;

std::string Shown(const nlohmann::json& v) { return CutBytes(BodyForLog(v.dump()), kShownBytes); }

// Both routes build their result here, so the same id gives the same account. UserName must be
// built before uid is moved away.
Result Account(std::string uid) {
  Result r;
  r.UserName = "liantongh5" + uid;
  r.OpenID = std::move(uid);
  r.Sex = 1;
  return r;
}

}  // namespace

runtime::Status LiantongH5::Config(const std::string& section) {
  // Locals keep the old settings intact when decoding fails. On success all four members are
  // overwritten, so a key missing from the section does not keep its earlier value.
  std::string appID, loginKey, verifyURL, roleURL;
  auto st = DecodeSection(section, kKey,
                          {{"app_id", &appID},
                           {"login_key", &loginKey},
                           {"verify_user_url", &verifyURL},
                           {"role_callback_url", &roleURL}});
  if (!st) return st;
  AppID = std::move(appID);
  LoginKey = std::move(loginKey);
  VerifyUserUrl = std::move(verifyURL);
  RoleCallbackUrl = std::move(roleURL);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> LiantongH5::Verify(Params& params) {
  if (std::string openid = params.Get("openid"); !openid.empty()) {
    co_return Account(std::move(openid));
  }
  auto time = Require(params, "time", "param(time) is required");
  if (!time) co_return Failed(time.error());
  auto token = Require(params, "u_token", "param(u_token) is required");
  if (!token) co_return Failed(token.error());
  // Checked after the openid route, which needs none of these settings. RoleCallbackUrl is not
  // part of the check.
  if (AppID.empty() || LoginKey.empty() || VerifyUserUrl.empty()) {
    co_return Failed("invalid thirdparty config of liantongh5");
  }

  // The signature is taken over the plain values, while the URL carries them escaped: token "a&b"
  // is signed as it is and sent as a%26b.
  const std::string sign = utils::Md5Sum(Concat({*time, AppID, *token, LoginKey}));
  std::string url = fmt::format("{}&time={}&appid={}&u_token={}&sign={}", VerifyUserUrl,
                                UrlValue(*time), UrlValue(AppID), UrlValue(*token), sign);
  httpclient::Values noParams, noHeader;
  auto body = co_await CallGet(std::move(url), std::move(noParams), std::move(noHeader));
  if (!body) co_return Failed("http get error: " + body.error().message());

  std::string code;
  nlohmann::json data;
  if (auto st = DecodeRecord(std::string_view(*body), {{"code", &code}, {"data", &data}}); !st) {
    co_return Failed("unmarshal result error: " + st.error().message());
  }
  // Only the text "false" is treated as a refusal; any other code still has to deliver a text uid
  // below. A refusal whose data is a text uses that text as the error.
  if (code == "false") {
    if (data.is_string()) co_return Failed(data.get<std::string>());
    co_return Failed("liantongh5 verify failed: " + Shown(data));
  }
  const auto uid = data.is_object() ? data.find("uid") : data.end();
  // The order matters: uid is dereferenced only once data is known to be an object that holds it.
  if (!data.is_object() || uid == data.end() || !uid->is_string()) {
    co_return Failed("unrecognized result: " + Shown(data));
  }
  std::string id = uid->get<std::string>();
  if (auto st = RequireID(id, "uid"); !st) co_return Failed(st.error());

  Result r = Account(std::move(id));
  // RoleCallback takes references, which stay valid because r lives in this coroutine until the
  // await ends.
  co_await RoleCallback(r.OpenID, r.UserName);
  co_return r;
}

boost::asio::awaitable<void> LiantongH5::RoleCallback(const std::string& uid,
                                                      const std::string& userName) const {
  httpclient::Values form = {{"uid", uid},
                             {"charid", utils::Md5Sum(userName)},
                             {"appid", AppID},
                             {"serverid", "1"},
                             {"role_name", "地主"},
                             {"level", "1"},
                             {"sign", utils::Md5Sum(Concat({uid, AppID, "1", LoginKey}))}};
  // Built before form is moved into the call, with the signature masked for the log line.
  const std::string shown = RedactPairs(SignPairs(form.begin(), form.end()), {"sign"});
  std::string url = RoleCallbackUrl;
  httpclient::Values header = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto body = co_await CallPostForm(std::move(url), std::move(form), std::move(header),
                                    kRoleCallbackTimeout);
  // The login stands whatever the callback answers.
  if (!body) {
    logging::Error(fmt::format("role callback failed, url: {}, data: {}, error: {}",
                               RedactURL(RoleCallbackUrl), shown, body.error().message()));
  }
}

void Register() { Set(kKey, std::make_shared<LiantongH5>()); }

}  // namespace thirdparty::liantongh5
