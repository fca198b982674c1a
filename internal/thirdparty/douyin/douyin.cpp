/*
 * Checks a player's access token by posting a signed form to the verify URL, then builds the
 * account from the reply. Verify picks the application entry by the caller's NodeContext.AppID, so
 * one adapter serves several applications with their own ids and secrets. A login passes through
 * signing, the call, decoding and the code check in that order, and each stage ends it on failure.
 * The settings come from Config and are only read afterwards.
 */
#include "internal/thirdparty/douyin/douyin.h"

#include <fmt/format.h>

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
#include "utils/codec.h"

namespace thirdparty::douyin {
namespace {

// Counts bytes, not characters: eight ASCII letters fit, but only two whole Chinese characters,
// which take three bytes each in UTF-8.
constexpr std::size_t kNickBytes = 8;

}  // namespace

runtime::Status Douyin::Config(const std::string& section) {
  std::string url;
  std::map<std::uint32_t, EntityApp> apps;
  auto st = DecodeSection(section, kKey,
                          {{"verify_user_url", &url},
                           AppMap("apps", &apps, [](EntityApp& a) -> SectionFields {
                             return {{"id", &a.ID}, {"secret", &a.Secret}};
                           })});
  if (!st) return st;
  // Both settings change together and only after the whole section decoded; an error returns above
  // with the old pair still in place.
  VerifyUserUrl = std::move(url);
  Apps = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Douyin::Verify(Params& params) {
  auto token = Require(params, "access_token", "param(access_token) is required");
  if (!token) co_return Failed(token.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const EntityApp* app = FindApp(Apps, appID);
  if (!app) co_return Failed(fmt::format("get douyin appinfo failed, appId: {}", appID));

  // The lookup key and the entry's own ID may differ; the service is sent the entry's ID.
  SignPairs pairs = {{"app_id", std::to_string(app->ID)},
                     {"ts", std::to_string(UnixSeconds())},
                     {"access_token", *token}};
  // The signature covers the three pairs above, so it is computed before sign itself joins the
  // list. The raw digest is what gets base64-encoded, not its hex text.
  pairs.emplace_back("sign", Base64Std(utils::HashHmacRaw(SortedJoin(pairs), app->Secret)));
  // Prepared for the error message below, which must show neither the player's token nor the
  // signature.
  const std::string shown = RedactPairs(pairs, {"access_token", "sign"});
  httpclient::Values form(pairs.begin(), pairs.end());
  httpclient::Values header{{"Content-Type", "application/x-www-form-urlencoded"}};
  // Works on a copy because the call takes its URL by move, while the member is still needed for
  // the error message and for later logins.
  std::string url = VerifyUserUrl;
  auto body = co_await CallPostForm(std::move(url), std::move(form), std::move(header));
  if (!body) {
    co_return Failed(fmt::format("douyin verify failed, url: {}, params: {}, err: {}",
                                 RedactURL(VerifyUserUrl), shown, body.error().message()));
  }
  logging::SDebugf("douyin verify result: {}", BodyForLog(*body));

  std::int64_t code = 0;
  std::string message, openID, nickname, avatar;
  std::int32_t ageType = 0;
  std::string logID;
  if (auto st = DecodeRecord(std::string_view(*body), {{"code", &code},
                                                       {"message", &message},
                                                       {"data",
                                                        {{"sdk_open_id", &openID},
                                                         {"nickname", &nickname},
                                                         {"avatar_url", &avatar},
                                                         {"age_type", &ageType}}},
                                                       {"log_id", &logID}});
      !st) {
    co_return Failed(st.error());
  }
  // The service answered but said no: this goes out through Refused with its code, unlike the
  // transport and decoding failures, which have none. It precedes the id check so that the
  // service's own message is reported even when no id came along.
  if (code != 0) {
    co_return Refused(code, runtime::Error(fmt::format(
                                "douyin verify failed, code: {}, message: {}", code, message)));
  }
  if (auto st = RequireID(openID, "sdk_open_id"); !st) co_return Failed(st.error());

  Result r;
  r.UserName = utils::Md5Sum(openID);
  r.OpenID = std::move(openID);
  r.AvatarURL = std::move(avatar);
  // UserName has to be set by now, as it is the stand-by for the nickname. The cut applies to
  // whichever of the two was chosen.
  r.NickName = CutBytes(NickOr(std::move(nickname), r.UserName), kNickBytes);
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Douyin>()); }

}  // namespace thirdparty::douyin
