/*
 * Logs a player in through two MD5 signatures that share one application key: the client's,
 * checked locally, and the adapter's own, sent to a user-info service. Config publishes the entity
 * that both need; without it Verify stops before any signature work. Verify settles the client's
 * signature first, then chooses the service address by game or test flag, so an unsigned request
 * causes no outgoing call. The reply supplies name, avatar and gender, while the account comes
 * from the signed uid.
 */
#include "internal/thirdparty/jl/jl.h"

#include <fmt/format.h>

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

namespace thirdparty::jl {
namespace {

// Holds the decoded reply. Fields the service leaves out keep these defaults, and a gender sent as
// text, such as "1" in quotes, fails the decoding.
struct UserInfoResult {
  std::int64_t status = 0;
  std::string randstr, errorcode, errorinfo, uid, name, avatar;
  std::int64_t gender = 0;
};

}  // namespace

runtime::Status Jl::Config(const std::string& section) {
  EntityJL e;
  bool allowTest = false;
  auto st = DecodeSection(section, kKey,
                          {{"third_id", &e.ThirdID},
                           {"app_key", &e.Appkey},
                           {"userinfo_url", &e.UserInfoURLs},
                           {"allow_test_endpoints", &allowTest}});
  if (!st) return st;
  Entity = std::move(e);
  AllowTestEndpoints = allowTest;
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Jl::Verify(Params& params) {
  auto uid = Require(params, "uid", "param(uid) is required");
  if (!uid) co_return Failed(uid.error());
  auto gameID = Require(params, "game_id", "param(game_id) is required");
  if (!gameID) co_return Failed(gameID.error());
  if (!Entity) co_return Failed("get appinfo failed");
  // The reference is used across the co_await below, which relies on Entity not being replaced
  // while logins run.
  const EntityJL& e = *Entity;
  std::string isTest = params.Get("is_test");
  // A missing and an empty flag both count as "0", so the client must have signed "is_test=0" in
  // either case.
  if (isTest.empty()) isTest = "0";

  // The client signed the flag as it sent it, whatever the flag then selects.
  const std::string clientText =
      fmt::format("appkey={}&game_id={}&is_test={}&uid={}", e.Appkey, *gameID, isTest, *uid);
  // Letter case is ignored, so an upper-case digest passes; an absent sign is an empty string and
  // can't equal a 32-digit digest.
  if (!EqualFoldConstantTime(params.Get("sign"), utils::Md5Sum(clientText))) {
    co_return Failed("sign mismatch");
  }

  std::string url;
  // With the test entry allowed, flag "1" skips the game lookup, so a game without its own entry
  // can still log in. With it off, the same flag falls to the game's entry.
  if (isTest == "1" && AllowTestEndpoints) {
    if (auto it = e.UserInfoURLs.find("test"); it != e.UserInfoURLs.end()) url = it->second;
  } else {
    auto it = e.UserInfoURLs.find(*gameID);
    if (it == e.UserInfoURLs.end()) co_return Failed("get appinfo failed, gameid: " + *gameID);
    url = it->second;
  }

  const std::string randstr = std::to_string(UnixNanos());
  // The pairs are sorted before joining, so their order here is free: the text runs appkey,
  // game_id, randstr, thirdid, uid. The appkey is signed but left out of the form below.
  const std::string sign = utils::Md5Sum(SortedJoin({{"appkey", e.Appkey},
                                                     {"randstr", randstr},
                                                     {"thirdid", e.ThirdID},
                                                     {"uid", *uid},
                                                     {"game_id", *gameID}}));
  httpclient::Values form = {{"game_id", *gameID},
                             {"randstr", randstr},
                             {"sign", sign},
                             {"thirdid", e.ThirdID},
                             {"uid", *uid}};
  // Both log texts are made here because the call moves the URL and the form away; the sign is
  // masked in them.
  const std::string shown = RedactPairs(SignPairs(form.begin(), form.end()), {"sign"});
  const std::string shownURL = RedactURL(url);
  httpclient::Values header = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto body = co_await CallPostForm(std::move(url), std::move(form), std::move(header));
  if (!body) {
    co_return Failed(fmt::format("post url: {}, params: {}, error: {}", shownURL, shown,
                                 body.error().message()));
  }

  UserInfoResult r;
  if (auto st = DecodeRecord(std::string_view(*body), {{"status", &r.status},
                                                       {"randstr", &r.randstr},
                                                       {"errorcode", &r.errorcode},
                                                       {"errorinfo", &r.errorinfo},
                                                       {"uid", &r.uid},
                                                       {"name", &r.name},
                                                       {"avatar", &r.avatar},
                                                       {"gender", &r.gender}});
      !st) {
    co_return Failed("unmarshal error: " + st.error().message());
  }
  // The initial status 0 is not 1, so a reply without a status is refused.
  if (r.status != 1) {
    co_return Refused(r.status, runtime::Error(fmt::format("get userinfo failed, code: {}, msg: {}",
                                                           r.errorcode, r.errorinfo)));
  }
  Result out;
  // The uid used is the one the client signed, not the one in the reply.
  out.UserName = PrefixMd5("jl", *uid);
  out.AvatarURL = std::move(r.avatar);
  // Gender 1 becomes 0; 0, 2 and other values become 1.
  out.Sex = r.gender == 1 ? 0 : 1;
  // This must follow UserName, which serves as the nickname when the service sends an empty one.
  out.NickName = NickOr(std::move(r.name), out.UserName);
  co_return out;
}

void Register() { Set(kKey, std::make_shared<Jl>()); }

}  // namespace thirdparty::jl
