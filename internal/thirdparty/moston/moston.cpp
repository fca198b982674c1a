/*
 * Names an account from an openid, which is either stated by the client or fetched with an
 * authorisation code. The code path makes two GETs in sequence: the first trades the code for a
 * token and an openid, the second uses both to fetch the profile, whose own openid decides the
 * account. Config parses the two URL templates and publishes them with the credentials as one
 * shared object. The openid path needs none of this and works before Config has run.
 */
#include "internal/thirdparty/moston/moston.h"

#include <fmt/format.h>

#include "configs/thirdparty.h"
#include "internal/pkg/httpclient/url.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "utils/codec.h"

namespace thirdparty::moston {
namespace {

// Empty query and headers for both GETs, because the filled templates already hold the whole
// query.
const httpclient::Values kNone;

std::string AccountName(std::string_view openid) { return "mw" + utils::Md5Sum(openid); }

}  // namespace

runtime::Status Moston::Config(const std::string& section) {
  std::string tokenURL, userInfoURL;
  // Stays modifiable while it is being filled; the member later holds it as const.
  auto conf = std::make_shared<EntityMoston>();
  if (auto st = DecodeSection(section, kKey, {{"access_token_url", &tokenURL},
                                        {"userinfo_url", &userInfoURL},
                                        {"key", &conf->Key},
                                        {"secret", &conf->Secret},
                                        {"token_cache_key", &conf->TokenCacheKey}});
      !st) {
    return st;
  }
  // Three and two are the numbers of values Verify passes to Fill for these templates, so a change
  // there needs the matching count here.
  auto t = UrlTemplate::Parse("access_token_url", tokenURL, 3);
  if (!t) return runtime::Fail(t.error());
  auto u = UrlTemplate::Parse("userinfo_url", userInfoURL, 2);
  if (!u) return runtime::Fail(u.error());
  conf->AccessTokenURL = std::move(*t);
  conf->UserInfoURL = std::move(*u);
  // The last step that can change the adapter: each failure above returns first and leaves the
  // earlier settings in place.
  conf_ = std::move(conf);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Moston::Verify(Params& params) {
  const std::string openid = params.Get("openid");
  const std::string code = params.Get("code");
  Result r;
  // An openid wins even when a code is sent too. This path makes no call and leaves Sex and
  // UserFrom at their defaults.
  if (!openid.empty()) {
    r.UserName = AccountName(openid);
    r.OpenID = openid;
    co_return r;
  }
  if (code.empty()) co_return Failed("either param(openid) or param(code) is required");
  // Keeps its own reference, so the settings stay alive while the coroutine is suspended in the
  // two calls.
  const std::shared_ptr<const EntityMoston> conf = conf_;
  if (!conf) co_return Failed("moston config is nil");

  // The values must follow the template's order: key, secret, code. Fill escapes them, so a code
  // "c&1" travels as "c%261".
  std::string tokenURL =
      conf->AccessTokenURL.Fill({conf->Key, conf->Secret, code});
  auto tokenBody = co_await CallGet(std::move(tokenURL), kNone, kNone);
  if (!tokenBody) {
    // Shows the redacted template and not the filled URL, which holds the secret and the code.
    co_return Failed(fmt::format("get failed, url: {}, error: {}",
                                 conf->AccessTokenURL.Redacted(), tokenBody.error().message()));
  }
  std::int64_t tokenCode = 0;
  std::string tokenMsg, accessToken, tokenOpenID;
  if (auto st = DecodeRecord(std::string_view(*tokenBody),
                             {{"code", &tokenCode},
                              {"msg", &tokenMsg},
                              {"data", Fields{{"access_token", &accessToken},
                                              {"open_id", &tokenOpenID}}}});
      !st) {
    co_return Failed("unmarshal RspMostonAccessToken failed, error: " + st.error().message());
  }
  // A reply without a code leaves 0 here and is refused as well.
  if (tokenCode != 200) {
    co_return Refused(tokenCode, runtime::Error(fmt::format(
                                     "get access token failed, code: {}, msg: {}", tokenCode,
                                     tokenMsg)));
  }

  // An empty token still asks for the profile; the channel answers for it.
  std::string infoURL = conf->UserInfoURL.Fill({accessToken, tokenOpenID});
  auto infoBody = co_await CallGet(std::move(infoURL), kNone, kNone);
  if (!infoBody) {
    co_return Failed(fmt::format("get failed, url: {}, error: {}", conf->UserInfoURL.Redacted(),
                                 infoBody.error().message()));
  }
  std::int64_t infoCode = 0, gender = 0;
  std::string infoMsg;
  // Writes the profile straight into the result. A half-filled r does no harm, because it is
  // returned only after the checks below have passed.
  if (auto st = DecodeRecord(std::string_view(*infoBody),
                             {{"code", &infoCode},
                              {"msg", &infoMsg},
                              {"data", Fields{{"nick_name", &r.NickName},
                                              {"user_icon", &r.AvatarURL},
                                              {"gender", &gender},
                                              {"open_id", &r.OpenID},
                                              {"union_id", &r.UnionID}}}});
      !st) {
    co_return Failed("unmarshal RspMostonUserInfo failed, error: " + st.error().message());
  }
  if (infoCode != 200) {
    co_return Refused(infoCode, runtime::Error(fmt::format(
                                    "get moston userinfo failed, code: {}, msg: {}", infoCode,
                                    infoMsg)));
  }
  // The account is the profile's openid; none, no account.
  if (r.OpenID.empty()) co_return Failed("get moston userinfo failed, open_id is empty");
  // Uses the profile's openid, not the one from the token reply, through the same function as the
  // openid path, so both routes give a player the same account.
  r.UserName = AccountName(r.OpenID);
  // Gender 0 becomes 1 and other values become 0; a profile without a gender counts as 0 and so
  // also gives 1.
  r.Sex = gender == 0 ? 1 : 0;
  r.UserFrom = configs::GetUserFrom("moston");
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Moston>()); }

}  // namespace thirdparty::moston
