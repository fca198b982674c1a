/*
 * Signs a game-centre user-info form with the secret of one configured entry, posts it and names
 * the account "laiyouxi" plus the uid. Config stores both entries and the test switch, and must
 * succeed before Verify can find a complete entry. The posting and the reading of the reply are
 * left to the shared game-centre helpers.
 */
#include "internal/thirdparty/laiyouxi/laiyouxi.h"

#include <fmt/format.h>

#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/gamecentre.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"

namespace thirdparty::laiyouxi {
namespace {

SectionFields EntryFields(EntityLaiyouxiLoginInfo& e) {
  return {{"pro_url", &e.ProURL}, {"app_id", &e.AppID}, {"secret", &e.Secret}};
}

}  // namespace

runtime::Status Laiyouxi::Config(const std::string& section) {
  // Both entries and the switch are replaced together, after the whole section has decoded.
  EntityLaiyouxiLoginInfo debug, release;
  bool allowTest = false;
  auto st = DecodeSection(section, kKey,
                          {{"debug", EntryFields(debug)},
                           {"release", EntryFields(release)},
                           {"allow_test_endpoints", &allowTest}});
  if (!st) return st;
  Debug = std::move(debug);
  Release = std::move(release);
  AllowTestEndpoints = allowTest;
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Laiyouxi::Verify(Params& params) {
  auto uid = Require(params, "uid", "param(uid) is required");
  if (!uid) co_return Failed(uid.error());
  auto token = Require(params, "usertoken", "param(usertoken) is required");
  if (!token) co_return Failed(token.error());

  const std::string_view name =
      AllowedEntry(params.Get("is_debug") == "1" ? "release" : "debug", AllowTestEndpoints);
  const EntityLaiyouxiLoginInfo& info = name == "release" ? Release : Debug;
  // Each of the three is needed below: the URL to post to, the id and secret to sign. An entry
  // left out of the section stays empty and ends here.
  if (info.AppID.empty() || info.ProURL.empty() || info.Secret.empty()) {
    // The entry is shown without its secret.
    co_return Failed(
        fmt::format("get appinfo failed, appinfo: {{{} {}}}", RedactURL(info.ProURL), info.AppID));
  }

  // Read once, because the signature and the form must carry the same second.
  const std::string tnow = std::to_string(UnixSeconds());
  // The order of the parts is fixed by the signature and differs from that of the form. The secret
  // comes last and is the one part the form does not contain.
  const std::string sign = utils::Md5Sum(
      Concat({info.AppID, kGameCentreCom, *uid, kGameCentreTask, tnow, *token, info.Secret}));
  httpclient::Values form{{"com", std::string(kGameCentreCom)},
                          {"task", std::string(kGameCentreTask)},
                          {"tnow", tnow},
                          {"openid", *uid},
                          {"token", *token},
                          {"appid", info.AppID},
                          {"sign", sign}};
  std::string url = info.ProURL;
  auto reply = co_await PostGameCentre(std::move(url), std::move(form));
  // The helper's error is already a complete failure, so it is passed on as it is.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return GameCentreResult(*reply, "laiyouxi" + *uid, *uid);
}

void Register() { Set(kKey, std::make_shared<Laiyouxi>()); }

}  // namespace thirdparty::laiyouxi
