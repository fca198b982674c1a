/*
 * Yields an account in one of two ways: a non-empty openid parameter is taken as it stands,
 * without a request; otherwise the access token goes into the configured URL and the name in the
 * reply becomes the account. Config has to run before a token login, since Verify fills the
 * template it parsed.
 */
#include "internal/thirdparty/qihu360/qihu360.h"

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"

namespace thirdparty::qihu360 {

runtime::Status Qihu360::Config(const std::string& section) {
  std::string url;
  auto st = DecodeSection(section, kKey, {{"verify_login_url", &url}});
  if (!st) return st;
  auto tmpl = UrlTemplate::Parse("verify_login_url", url, 1);
  if (!tmpl) return std::unexpected(tmpl.error());
  VerifyLoginURL = std::move(*tmpl);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Qihu360::Verify(Params& params) {
  if (std::string openid = params.Get("openid"); !openid.empty()) {
    Result r;
    r.UserName = "360" + openid;
    r.OpenID = std::move(openid);
    co_return r;  // Sex stays 0 on this route
  }
  auto token = Require(params, "access_token", "param(access_token) is required");
  if (!token) co_return Failed(token.error());

  std::string url = VerifyLoginURL.Fill({*token});
  httpclient::Values noParams, noHeader;
  auto body = co_await CallGet(std::move(url), std::move(noParams), std::move(noHeader));
  if (!body) {
    // The message uses the redacted template because the filled URL carries the token.
    co_return Failed("get failed, url: " + VerifyLoginURL.Redacted() +
                     ", error: " + body.error().message());
  }
  std::string name, nick;
  if (auto st = DecodeRecord(*body, {{"name", &name}, {"nick", &nick}}); !st) {
    co_return Failed("unmarshal error: " + st.error().message());
  }
  if (name.empty()) co_return Failed("login360 verify failed, empty name");
  Result r;
  // Built before name is moved away: the name "42" gives UserName "36042" and OpenID "42".
  r.UserName = "360" + name;
  r.OpenID = std::move(name);
  r.Sex = 1;
  r.NickName = NickOr(std::move(nick), r.UserName);
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Qihu360>()); }

}  // namespace thirdparty::qihu360
