/*
 * Looks a player up by sending a signed user-info command to the game centre of a named
 * application entry. Config loads the entries and the switch for test endpoints, and Verify
 * depends on both. Verify settles the entry name, rejects an incomplete entry, signs the command
 * and posts it. The shared game-centre helpers then handle the exchange and turn the reply into
 * the login result.
 */
#include "internal/thirdparty/kayou/kayou.h"

#include <fmt/format.h>

#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/gamecentre.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"

namespace thirdparty::kayou {

runtime::Status Kayou::Config(const std::string& section) {
  std::map<std::string, EntityKayouInfo> infos;
  bool allowTest = false;
  // NamedMap applies the same three field bindings to the entries, keyed by their names in the
  // section.
  auto st = DecodeSection(section, kKey,
                          {NamedMap("appinfos", &infos,
                                    [](EntityKayouInfo& e) -> SectionFields {
                                      return {{"pro_url", &e.ProURL},
                                              {"appid", &e.AppID},
                                              {"secret", &e.Secret}};
                                    }),
                           {"allow_test_endpoints", &allowTest}});
  if (!st) return st;
  AppInfos = std::move(infos);
  AllowTestEndpoints = allowTest;
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Kayou::Verify(Params& params) {
  auto fid = Require(params, "fid", "param(fid) is required");
  if (!fid) co_return Failed(fid.error());

  std::string name = params.Get("channel");
  if (name.empty()) name = params.Get("is_debug") == "1" ? "release" : "debug";
  // The name returned here replaces the requested one, so the lookup and the error message both
  // speak of the entry really used.
  name = AllowedEntry(name, AllowTestEndpoints);
  auto it = AppInfos.find(name);
  const EntityKayouInfo* info = it == AppInfos.end() ? nullptr : &it->second;
  // An entry without an address or application id is treated like a missing one, so no half-filled
  // request is sent.
  if (!info || info->ProURL.empty() || info->AppID.empty()) {
    // The entry is shown without its secret.
    const std::string shown =
        info ? fmt::format("{{{} {}}}", RedactURL(info->ProURL), info->AppID) : "<nil>";
    co_return Failed(fmt::format("get appinfo failed, channel: {}, appinfo: {}", name, shown));
  }

  // The time is made once because the signed text and the form must carry the same value.
  const std::string tnow = std::to_string(UnixSeconds());
  // The five values are joined without separators in this fixed order, which differs from the
  // form's; changing it changes the digest.
  const std::string sign =
      utils::Md5Sum(Concat({info->AppID, kGameCentreCom, *fid, kGameCentreTask, tnow}));
  httpclient::Values form{{"com", std::string(kGameCentreCom)},
                          {"task", std::string(kGameCentreTask)},
                          {"tnow", tnow},
                          {"openid", *fid},
                          {"appid", info->AppID},
                          {"sign", sign}};
  // The call consumes its URL, so a copy goes in and the stored entry stays usable for later
  // logins.
  std::string url = info->ProURL;
  auto reply = co_await PostGameCentre(std::move(url), std::move(form));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The account is the prefixed id and the bare id goes along with it: fid "7" passes "kayou7" and
  // "7".
  co_return GameCentreResult(*reply, "kayou" + *fid, *fid);
}

void Register() { Set(kKey, std::make_shared<Kayou>()); }

}  // namespace thirdparty::kayou
