/*
 * Logs a player in by asking the user-info service for the profile behind an open id and a token.
 * Config fills the three settings, Verify turns the request parameters into a signed GET, checks
 * the reply field by field and builds the account from it, and Register enters one shared
 * instance. Verify only reads the settings and keeps the state of a login in locals.
 */
#include "internal/thirdparty/dd/dd.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "internal/pkg/thirdparty/jsonpath.h"
#include "internal/pkg/thirdparty/ktsign.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"

namespace thirdparty::dd {
namespace {

// The path the dd service signs, whatever userinfo_url says.
constexpr std::string_view kSignPath = "/index.php";

// Wall-clock time since the epoch, cut to whole units: a present-day instant gives 13 digits in
// milliseconds and 19 in nanoseconds.
template <class Unit>
std::string UnixTime() {
  return std::to_string(
      std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

runtime::Status Dd::Config(const std::string& section) {
  // Decoding goes into locals first, so a section that fails leaves the current settings as they
  // were.
  std::string url, key, secret;
  auto st =
      DecodeSection(section, kKey, {{"userinfo_url", &url}, {"key", &key}, {"secret", &secret}});
  if (!st) return st;
  UserInfoURL = std::move(url);
  Key = std::move(key);
  Secret = std::move(secret);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Dd::Verify(Params& params) {
  auto openid = Require(params, "openid", "param(openid) is required");
  if (!openid) co_return Failed(openid.error());
  auto token = Require(params, "token", "param(token) is required");
  if (!token) co_return Failed(token.error());

  KTRequest req;
  req.url = UserInfoURL;
  req.signPath = kSignPath;
  req.headers = {{"X-KT-AppKey", Key},
                 {"X-KT-Timestamp", UnixTime<std::chrono::milliseconds>()},
                 {"X-KT-Nonce", UnixTime<std::chrono::nanoseconds>()}};
  req.query = {{"accessToken", *token}, {"action", "platform.userinfo"}, {"openId", *openid}};
  req.secret = Secret;
  req.upperHex = true;
  auto body = co_await KTGet(req);
  if (!body) co_return Failed(body.error());

  auto doc = jsonpath::First(*body);
  if (!doc) co_return Failed("parse errcode failed, error: " + doc.error().message());
  const nlohmann::json& root = *doc;
  auto code = jsonpath::Int(root, "errCode");
  if (!code) co_return Failed("parse errcode failed, error: " + code.error().message());
  // A non-zero errCode ends the login with the service's errDesc, or with an empty text when
  // errDesc cannot be read.
  if (*code != 0) {
    auto desc = jsonpath::Str(root, "errDesc");
    co_return Failed(desc ? std::move(*desc) : std::string());
  }

  auto replyOpenID = jsonpath::Str(root, "data.openId");
  if (!replyOpenID) co_return Failed("parse openId error: " + replyOpenID.error().message());
  // The account is named after this id, so an id that RequireID rejects has to stop the login
  // before it is hashed.
  if (auto st = RequireID(*replyOpenID, "openId"); !st) co_return Failed(st.error());
  auto nick = jsonpath::Str(root, "data.nickName");
  if (!nick) co_return Failed("parse nickname error: " + nick.error().message());
  auto avatar = jsonpath::Str(root, "data.headImgUrl");
  if (!avatar) co_return Failed("parse avatarurl error: " + avatar.error().message());
  auto sex = jsonpath::Int(root, "data.sex");
  if (!sex) co_return Failed("parse sex error: " + sex.error().message());

  Result r;
  // Must come before the next line, which moves the id away.
  r.UserName = PrefixMd5("dd", *replyOpenID);
  r.OpenID = std::move(*replyOpenID);
  r.NickName = NickOr(std::move(*nick), r.UserName);
  r.AvatarURL = std::move(*avatar);
  // A 2 becomes 0; other values are kept but limited to the int range, so 1 stays 1 and 3000000000
  // becomes 2147483647.
  r.Sex = *sex == 2 ? 0 : static_cast<int>(std::clamp<std::int64_t>(*sex, INT_MIN, INT_MAX));
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Dd>()); }

}  // namespace thirdparty::dd
