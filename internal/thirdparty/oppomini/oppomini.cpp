/*
 * Turns a player's token into an account by sending a signed GET to the configured user endpoint
 * and mapping the JSON reply to a Result. Config fills the endpoint and the application map that
 * Verify reads, and Register puts one shared adapter under the channel key. Verify finds the
 * application by id, signs, calls, decodes the outer record and then the nested user record, and
 * returns an error at the first step that fails.
 */
#include "internal/thirdparty/oppomini/oppomini.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/pkg/log/log.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/sign.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/strings.h"

namespace thirdparty::oppomini {

runtime::Status OppoMini::Config(const std::string& section) {
  std::string url;
  std::map<std::uint32_t, EntityApp> apps;
  auto st = DecodeSection(section, kKey,
                          {{"userinfo_url", &url},
                           AppMap("apps", &apps, [](EntityApp& a) -> SectionFields {
                             return {{"pkg_name", &a.PkgName}, {"key", &a.Key}, {"secret", &a.Secret}};
                           })});
  if (!st) return st;
  // The members change only once the whole section has decoded, so a bad section leaves the
  // earlier URL and applications in place.
  UserInfoURL = std::move(url);
  Apps = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> OppoMini::Verify(Params& params) {
  auto token = Require(params, "token", "param(token) is required");
  if (!token) co_return Failed(token.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const EntityApp* app = FindApp(Apps, appID);
  if (!app) co_return Failed(fmt::format("get oppomini appinfo failed, appid: {}", appID));

  // Signature and query share this one string; reading the clock a second time could give another
  // millisecond, and the signature would no longer match the timeStamp sent.
  const std::string timeStamp = std::to_string(UnixMillis());
  // Plain concatenation: nothing of the base is escaped or sorted.
  const std::string sign = Md5Upper(JoinPairs({{"appKey", app->Key},
                                               {"appSecret", app->Secret},
                                               {"pkgName", app->PkgName},
                                               {"timeStamp", timeStamp},
                                               {"token", *token}}));
  httpclient::Values query{{"pkgName", app->PkgName},
                           {"token", *token},
                           {"timeStamp", timeStamp},
                           {"sign", sign},
                           {"version", "1.0.0"}};
  httpclient::Values header{{"Content-Type", "application/json"}};
  // CallGet is handed a copy, because the member is needed by later logins and by the log line
  // below.
  std::string url = UserInfoURL;
  auto body = co_await CallGet(std::move(url), std::move(query), std::move(header));
  if (!body) {
    logging::Error("get failed", {{"url", RedactURL(UserInfoURL)}, {"err", body.error().message()}});
    co_return Failed(body.error());
  }

  std::int64_t code = 0;
  std::string msg;
  nlohmann::json info;
  if (auto st = DecodeRecord(std::string_view(*body),
                             {{"errCode", &code}, {"errMsg", &msg}, {"userInfo", &info}});
      !st) {
    co_return Failed(fmt::format("unmarshal failed, rsp: {}, error: {}", BodyForLog(*body),
                                 st.error().message()));
  }
  std::string userID, userName, avatar, sex, location, constellation;
  std::int64_t age = 0;
  // A null userInfo skips this decode, so that a refusal without user data still reaches the
  // errCode test and reports the channel's own code and message.
  if (!info.is_null()) {
    if (auto st = DecodeRecord(info, {{"userId", &userID},
                                      {"userName", &userName},
                                      {"avatar", &avatar},
                                      {"sex", &sex},
                                      {"location", &location},
                                      {"constellation", &constellation},
                                      {"age", &age}});
        !st) {
      co_return Failed(fmt::format("unmarshal failed, rsp: {}, error: {}", BodyForLog(*body),
                                   st.error().message()));
    }
  }
  // Success is 200, not 0: code starts at 0, so a value that was never written counts as a refusal
  // too.
  if (code != 200) {
    co_return Refused(code, runtime::Error(fmt::format("get userinfo error: {}", msg)));
  }
  if (info.is_null()) co_return Failed("get userinfo error: empty userInfo");

  Result r;
  // Copied first and moved on the next line; in the opposite order UserName would read a
  // moved-from string.
  r.UserName = userName;
  r.NickName = std::move(userName);
  r.OpenID = std::move(userID);
  r.Sex = static_cast<int>(utils::Atoi(sex));
  r.AvatarURL = std::move(avatar);
  co_return r;
}

void Register() { Set(kKey, std::make_shared<OppoMini>()); }

}  // namespace thirdparty::oppomini
