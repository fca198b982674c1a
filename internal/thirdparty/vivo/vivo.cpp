/*
 * Turns a vivo login request into an account. Verify answers at once when the request carries an
 * openid; otherwise it posts the auth token to the URL that Config stored and takes the openid
 * from the JSON reply. Both paths end in Account, so one openid gives one user name whichever way
 * it came. Config has to run before a token login, because the URL is empty until then.
 */
#include "internal/thirdparty/vivo/vivo.h"

#include <fmt/format.h>

#include "internal/pkg/httpclient/url.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"

namespace thirdparty::vivo {
namespace {

Result Account(std::string openid) {
  Result r;
  // Built before the move below empties openid: "v9" gives UserName "vivov9" and OpenID "v9".
  r.UserName = "vivo" + openid;
  r.OpenID = std::move(openid);
  r.Sex = 1;
  return r;
}

}  // namespace

runtime::Status Vivo::Config(const std::string& section) {
  return DecodeSection(section, kKey, {{"verify_login_url", &verifyLoginURL_}});
}

boost::asio::awaitable<VerifyResult> Vivo::Verify(Params& params) {
  if (std::string openid = params.Get("openid"); !openid.empty()) co_return Account(openid);
  auto token = Require(params, "authtoken", "param(authtoken) is required");
  if (!token) co_return Failed(token.error());
  // The username must be present, but its value is not sent to vivo.
  if (auto name = Require(params, "username", "param(username) is required"); !name) {
    co_return Failed(name.error());
  }

  // The token is escaped, so "tok&en-1" travels as "tok%26en-1" and its "&" cannot start another
  // parameter.
  std::string url = verifyLoginURL_ + "?opentoken=" + httpclient::UrlValue(*token);
  httpclient::Values header{{"Content-Type", "application/x-www-form-urlencoded"}};
  auto body = co_await CallPost(std::move(url), std::string(), std::move(header));
  if (!body) {
    // Names the configured URL rather than the one just posted to, which held the token.
    co_return Failed(fmt::format("post failed, url: {}, error: {}",
                                 httpclient::RedactURL(verifyLoginURL_), body.error().message()));
  }
  std::int64_t retcode = 0;
  bool success = false;
  std::string openid;
  if (auto st = DecodeRecord(std::string_view(*body),
                             {{"retcode", &retcode},
                              {"data", Fields{{"success", &success}, {"openid", &openid}}}});
      !st) {
    co_return Failed("unmarshal error: " + st.error().message());
  }
  if (retcode != 0) {
    co_return Refused(retcode,
                      runtime::Error(fmt::format("vivo verify code: {}, msg: {{success:{} openid:{}}}",
                                                 retcode, success, MaskID(openid))));
  }
  // The success flag is not consulted: an openid is the proof.
  if (openid.empty()) co_return Failed("vivo verify error: openid is empty");
  co_return Account(std::move(openid));
}

void Register() { Set(kKey, std::make_shared<Vivo>()); }

}  // namespace thirdparty::vivo
