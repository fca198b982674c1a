/*
 * Logs a player in by POSTing a signed form with uid and token to the configured URL. Config
 * replaces the three settings together, after the whole section has decoded. Verify accepts the
 * login if the call succeeds, the HTTP status is 200 and the body's own resultCode is 200 too.
 */
#include "internal/thirdparty/chigua/chigua.h"

#include <fmt/format.h>

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/sign.h"
#include "internal/pkg/thirdparty/text.h"
#include "utils/codec.h"

namespace thirdparty::chigua {
namespace {

constexpr std::string_view kVersion = "v1.0.1";

}  // namespace

runtime::Status ChiGua::Config(const std::string& section) {
  std::string appID, appKey, url;
  auto st = DecodeSection(section, kKey,
                          {{"app_id", &appID}, {"app_key", &appKey}, {"verify_url", &url}});
  if (!st) return st;
  AppID = std::move(appID);
  AppKey = std::move(appKey);
  VerifyURL = std::move(url);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> ChiGua::Verify(Params& params) {
  auto uid = Require(params, "uid", "param(uid) is required");
  if (!uid) co_return Failed(uid.error());
  // Not required, unlike uid: an empty token is still sent, and the service decides on it.
  const std::string token = params.Get("token");

  // The time is read once, so the signed timeStamp is the one sent. sign joins the list after the
  // others have been hashed, since it cannot cover itself, and AppKey enters the hashed text but
  // not the list.
  SignPairs pairs = {{"uid", *uid},
                     {"token", token},
                     {"appId", AppID},
                     {"version", std::string(kVersion)},
                     {"timeStamp", std::to_string(UnixMillis())}};
  // The channel signs with the hex digits of the MD5 hex text.
  pairs.emplace_back("sign", HexLower(utils::Md5Sum(SortedJoin(pairs) + AppKey)));

  httpclient::Request req("POST", VerifyURL);
  req.header["Content-Type"] = "application/x-www-form-urlencoded";
  req.body = SortedQuery(std::move(pairs));
  auto resp = co_await CallDo(std::move(req));
  if (!resp) co_return Failed("make http request: " + resp.error().message());
  if (resp->statusCode != 200) co_return Failed("http: " + resp->status);

  std::string code, message;
  if (auto st = DecodeRecord(std::string_view(resp->body),
                             {{"resultCode", &code}, {"message", &message}});
      !st) {
    co_return Failed("parse response body: " + st.error().message());
  }
  // The service's code is compared as text; code 500 with message busy would fail as "500: busy".
  if (code != "200") co_return Failed(fmt::format("{}: {}", code, message));

  Result r;
  // The uid is the account name as it stands, without a channel prefix. Name and avatar come from
  // the request, not the reply.
  r.UserName = *uid;
  r.OpenID = *uid;
  r.NickName = params.Get("nick_name");
  r.AvatarURL = params.Get("avatar");
  r.Sex = 0;
  co_return r;
}

void Register() { Set(kKey, std::make_shared<ChiGua>()); }

}  // namespace thirdparty::chigua
