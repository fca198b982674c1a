/*
 * Logs a player in by posting the client's access token to one of two partner applications and
 * deriving the account name from the openid in the reply. Config decodes both applications'
 * settings, and Verify reads them for each login, so Config has to run first. Verify picks the
 * application and endpoint, signs the headers, posts, and reads code and then data. The result
 * carries a hook that saves the token and openid after login.
 */
#include "internal/thirdparty/lh/lh.h"

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/jsonpath.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/sign.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"

namespace thirdparty::lh {
namespace {

SectionFields EntityFields(EntityLH& e) {
  return {{"userinfo_url_test", &e.UserInfoURLTest},
          {"userinfo_url", &e.UserInfoURL},
          {"key", &e.Key},
          {"secret", &e.Secret}};
}

// An application counts as configured once one of its four fields has text. A partly filled
// section therefore gets past the check in Verify, and the gap shows up later.
std::optional<EntityLH> Present(EntityLH e) {
  if (e.UserInfoURLTest.empty() && e.UserInfoURL.empty() && e.Key.empty() && e.Secret.empty()) {
    return std::nullopt;
  }
  return e;
}

}  // namespace

runtime::Status Lh::Config(const std::string& section) {
  // Decoding into locals keeps the members as they were when the section fails to decode.
  EntityLH lh, qy;
  bool allowTest = false;
  auto st = DecodeSection(
      section, kKey,
      {{"lh", EntityFields(lh)}, {"qy", EntityFields(qy)}, {"allow_test_endpoints", &allowTest}});
  if (!st) return st;
  LhApp = Present(std::move(lh));
  QyApp = Present(std::move(qy));
  AllowTestEndpoints = allowTest;
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Lh::Verify(Params& params) {
  auto token = Require(params, "accessToken", "param(accessToken) is required");
  if (!token) co_return Failed(token.error());
  const std::string channel = params.Get("channel");
  // The match is exact: "qy" selects QyApp, while "QY", another name or no channel at all selects
  // LhApp.
  const std::optional<EntityLH>& app = channel == "qy" ? QyApp : LhApp;
  if (!app) co_return Failed("get lh appinfo failed, channel: " + channel);
  const bool test = AllowTestEndpoints && params.Get("isTest") == "1";
  const std::string& endpoint = test ? app->UserInfoURLTest : app->UserInfoURL;

  const std::string ts = std::to_string(UnixMillis());
  const std::string nonce = std::to_string(UnixNanos());  // a second reading of the clock
  // The signed text has no separators, and its order is token, key, timestamp, nonce, secret. The
  // timestamp and nonce must be the very strings sent in the headers.
  httpclient::Values header = {
      {"AppKey", app->Key},
      {"Timestamp", ts},
      {"Nonce", nonce},
      {"Sign", utils::Md5Sum(Concat({*token, app->Key, ts, nonce, app->Secret}))},
      {"Content-type", "application/x-www-form-urlencoded"}};
  std::string url = endpoint;
  httpclient::Values form = {{"accessToken", *token}};
  auto body = co_await CallPostForm(std::move(url), std::move(form), std::move(header));
  if (!body) {
    co_return Failed("post failed, url: " + RedactURL(endpoint) +
                     ", error: " + body.error().message());
  }

  auto root = jsonpath::First(*body);
  if (!root) co_return Failed("parse code error: " + root.error().message());
  auto code = jsonpath::Int(*root, "code");
  if (!code) co_return Failed("parse code error: " + code.error().message());
  // A non-zero code goes back through Refused with its number, unlike the other failures here.
  if (*code != 0) {
    co_return Refused(*code, runtime::Error("get userinfo failed, code: " + std::to_string(*code)));
  }
  auto openid = jsonpath::Str(*root, "data");
  if (!openid) co_return Failed("parse data error: " + openid.error().message());
  if (auto st = RequireID(*openid, "openid"); !st) co_return Failed(st.error());

  Result r;
  // Both applications share the "lh" prefix, so the same openid gives the same account through
  // either.
  r.UserName = PrefixMd5("lh", *openid);
  r.NickName = r.UserName;
  r.Sex = 1;
  // The moves come last because the openid is still needed for UserName above.
  r.AfterLogin = SaveSession({{"lh_token", std::move(*token)}, {"lh_openid", std::move(*openid)}});
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Lh>()); }

}  // namespace thirdparty::lh
