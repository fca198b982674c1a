/*
 * Builds login results from request parameters alone: the base class's Verify calls the channel's
 * Stated, and nothing is awaited. A Stated method requires an identity parameter and derives the
 * account name from it by prefix, by hash or unchanged. These rules decide which account a player
 * reaches, so a changed prefix or hash gives the same stated id another name. Register ties the
 * adapters to their keys, and BiliBili alone reads a section.
 */
#include "internal/thirdparty/clientstated/clientstated.h"

#include "configs/thirdparty.h"
#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "utils/codec.h"
#include "utils/strings.h"

namespace thirdparty::clientstated {

VerifyResult Apple::Stated(const Params& params) const {
  auto uid = Require(params, "uid", "param(uid) is required");
  if (!uid) return Failed(uid.error());
  Result r;
  r.OpenID = utils::Md5Sum(*uid);
  // Hashes the OpenID text, not the uid again, so OpenID has to be set first. The nickname falls
  // back to this second hash.
  r.UserName = utils::Md5Sum(r.OpenID);
  r.Sex = 1;
  r.NickName = NickOr(params.Get("nickname"), r.UserName);
  return r;
}

VerifyResult BaiduMiniGame::Stated(const Params& params) const {
  auto openid = Require(params, "openid", "param(openid) is required");
  if (!openid) return Failed(openid.error());
  // OpenID stays empty; the stated id survives only as a hash inside UserName.
  Result r;
  r.UserName = PrefixMd5("bm", *openid);
  // Just the exact text 1 gives 1; gender=2 or no gender gives 0.
  r.Sex = params.Get("gender") == "1" ? 1 : 0;
  r.NickName = NickOr(params.Get("nickname"), r.UserName);
  r.AvatarURL = params.Get("avatarurl");
  return r;
}

runtime::Status BiliBili::Config(const std::string& section) {
  // Decoded into a local, so a section that fails to decode leaves conf_ as it was.
  Conf c;
  auto st = DecodeSection(section, "bilibili",
                          {{"verify_url", &c.VerifyUrl},
                           AppMap("apps", &c.Apps, [](EntityApp& a) -> SectionFields {
                             // Binds the keys of one application entry to that entry's own fields;
                             // the map key is the application number, such as 1001.
                             return {{"app_id", &a.AppID},
                                     {"merchant_id", &a.MerchantID},
                                     {"server_id", &a.ServerID},
                                     {"key", &a.Key},
                                     {"secret", &a.Secret}};
                           })});
  if (!st) return st;
  conf_ = std::move(c);
  return runtime::Ok();
}

VerifyResult BiliBili::Stated(const Params& params) const {
  auto openid = Require(params, "openid", "param(openid) is required");
  if (!openid) return Failed(openid.error());
  Result r;
  r.UserName = "biligame" + *openid;
  r.OpenID = *openid;
  // The cut comes after the fallback, so it shortens that too: openid b1 without a username yields
  // biligameb1, then the nickname biligame.
  r.NickName = CutBytes(NickOr(params.Get("username"), r.UserName), 8);
  return r;
}

VerifyResult Facebook::Stated(const Params& params) const {
  // The message says params, unlike its neighbours, and the test compares it literally.
  auto fid = Require(params, "fid", "params(fid) is required");
  if (!fid) return Failed(fid.error());
  Result r;
  r.UserName = "fb-" + *fid;
  r.OpenID = *fid;
  r.Sex = 1;
  r.NickName = NickOr(params.Get("userName"), r.UserName);
  return r;
}

VerifyResult Huawei::Stated(const Params& params) const {
  // Parameter names are case-sensitive: playerid does not count as playerId.
  auto playerID = Require(params, "playerId", "param(playerId) is required");
  if (!playerID) return Failed(playerID.error());
  Result r;
  r.UserName = "hw" + *playerID;
  r.OpenID = *playerID;
  r.Sex = 1;
  r.NickName = NickOr(params.Get("displayName"), r.UserName);
  return r;
}

VerifyResult Hxds::Stated(const Params& params) const {
  auto uid = Require(params, "uid", "param(uid) is required");
  if (!uid) return Failed(uid.error());
  // Just the text 0 is refused; 00 passes and becomes hxds00.
  if (*uid == "0") return Failed("illegal param(uid): 0");
  Result r;
  r.UserName = "hxds" + *uid;
  r.OpenID = *uid;
  r.Sex = 1;
  r.NickName = NickOr(params.Get("uname"), r.UserName);
  return r;
}

VerifyResult KuaiGame::Stated(const Params& params) const {
  auto userID = Require(params, "userID", "param(userID) is required");
  if (!userID) return Failed(userID.error());
  Result r;
  // No prefix and no hash: the stated id is the account name. The nickname has no fallback either
  // and may be empty.
  r.UserName = *userID;
  r.OpenID = *userID;
  r.NickName = params.Get("nickName");
  r.AvatarURL = params.Get("avatarUrl");
  return r;
}

VerifyResult ToutiaoGame::Stated(const Params& params) const {
  auto openID = Require(params, "open_id", "param(open_id) is required");
  if (!openID) return Failed(openID.error());
  // Must be present and non-empty, although no result field takes it. open_id is asked for first,
  // so an empty request is told about open_id.
  if (auto token = Require(params, "token", "param(token) is required"); !token) {
    return Failed(token.error());
  }
  Result r;
  r.UserName = PrefixMd5("ttg", *openID);
  r.NickName = NickOr(params.Get("nick_name"), r.UserName);
  r.AvatarURL = params.Get("avatar");
  return r;
}

VerifyResult VivoH5::Stated(const Params& params) const {
  auto openid = Require(params, "openid", "param(openid) is required");
  if (!openid) return Failed(openid.error());
  Result r;
  r.OpenID = utils::Md5Sum(*openid);
  // Reuses the hash just stored in OpenID, so the two lines must keep their order.
  r.UserName = "vv" + r.OpenID;
  r.Sex = 1;
  r.NickName = NickOr(params.Get("nickname"), r.UserName);
  r.AvatarURL = params.Get("avatar");
  // Looks up vivo, not this adapter's own key vivoh5; with vivo 22 and vivoh5 44 configured the
  // result is 22.
  r.UserFrom = configs::GetUserFrom("vivo");
  return r;
}

VerifyResult Xd::Stated(const Params& params) const {
  auto xduid = Require(params, "xduid", "param(xduid) is required");
  if (!xduid) return Failed(xduid.error());
  Result r;
  r.UserName = PrefixMd5("xd", *xduid);
  // Only the number 2 gives 0. A missing sex or a text such as x gives 1.
  r.Sex = utils::Atoi(params.Get("sex")) == 2 ? 0 : 1;
  r.NickName = NickOr(params.Get("nick_name"), r.UserName);
  // The key is read as avater_url, so a client must send that spelling.
  r.AvatarURL = params.Get("avater_url");
  return r;
}

VerifyResult Ysdk::Stated(const Params& params) const {
  const std::string from = params.Get("from");
  // Checked before openid and compared exactly, so QQ is refused, and an empty request fails here.
  if (from != "qq" && from != "wechat") return Failed("illegal param(from): " + from);
  auto openid = Require(params, "openid", "param(openid) is required");
  if (!openid) return Failed(openid.error());
  const bool qq = from == "qq";
  Result r;
  // The account spaces of the qq and wechat adapters.
  r.UserName = PrefixMd5(qq ? "qq" : "wx", *openid);
  r.Sex = params.Get("sex") == "1" ? 1 : 0;
  // The fallback is the upper-case hash of the bare openid, without the qq or wx prefix that
  // UserName carries.
  r.NickName = NickOr(params.Get("nickname"), Md5Upper(*openid));
  r.AvatarURL = params.Get("avatar");
  // The wechat side is looked up under ysdk, although its account prefix is wx.
  r.UserFrom = configs::GetUserFrom(qq ? "qq" : "ysdk");
  return r;
}

void Register() {
  Set("apple", std::make_shared<Apple>());
  Set("bdmg", std::make_shared<BaiduMiniGame>());
  Set("bilibili", std::make_shared<BiliBili>());
  Set("facebook", std::make_shared<Facebook>());
  Set("huawei", std::make_shared<Huawei>());
  Set("hxds", std::make_shared<Hxds>());
  Set("kuaigame", std::make_shared<KuaiGame>());
  Set("ttg", std::make_shared<ToutiaoGame>());
  Set("vivoh5", std::make_shared<VivoH5>());
  Set("xd", std::make_shared<Xd>());
  Set("ysdk", std::make_shared<Ysdk>());
}

}  // namespace thirdparty::clientstated
