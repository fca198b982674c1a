/*
 * Decides which nickname, sex and avatar a player has after an outside-channel login and tells the
 * user server about changes. Update asks checkSexAndNickname for name and sex, then checkAvatar
 * for the picture, and merges both into one record whose flag bits say what changed. The record is
 * encoded and sent with no wait for an answer. Failures reported along the way are logged, and
 * Update still gives a profile to show.
 */
#include "api/other/profile.h"

#include <fmt/format.h>

#include "api/other/login.h"
#include "api/other/registration.h"
#include "configs/configs.h"
#include "gprotocol/message.h"
#include "internal/center/context.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/utf8.h"
#include "internal/pkg/utils/wordfilter.h"
#include "utils/codec.h"
#include "utils/strings.h"

namespace api::other {

namespace asio = boost::asio;

gprotocol::Bytes EncodeMsgRouteUpdate(const MsgRouteUpdate& r) {
  gprotocol::ByteWriter w(16 + r.AvatarURL.size() + 2 * r.Nickname.size() + r.AvatarURLHD.size());
  w.Put(r.UserID).Put(r.AvatarID).Put(r.UpdateFlag).Put(r.Sex);
  w.PutBytes(std::span(reinterpret_cast<const std::uint8_t*>(r.AvatarURL.data()), r.AvatarURL.size()));
  w.Put(std::uint8_t{0});
  // Bit 1 lets the nickname through and bit 2 the HD address, but the zero terminators are written
  // in either case, so the field order holds. The plain avatar address does not depend on a flag.
  if (r.UpdateFlag & 1) {
    for (std::uint16_t u : r.Nickname) w.Put(u);
  }
  w.Put(std::uint16_t{0});
  if (r.UpdateFlag & 2) {
    w.PutBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(r.AvatarURLHD.data()), r.AvatarURLHD.size()));
  }
  w.Put(std::uint8_t{0});
  return w.Take();
}

std::string avatarToHD(std::string_view url) {
  const auto slash = url.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(url);
  // Only a last segment with a positive number is replaced: "a/b/96" becomes "a/b/0", while
  // "a/b/0" stays as it is.
  if (utils::Atoi(url.substr(slash + 1), 0) <= 0) return std::string(url);
  return std::string(url.substr(0, slash + 1)) + "0";
}

std::string AvatarKey(std::uint32_t userID, std::string_view url) {
  const auto* oss = configs::GetAliOss();
  const std::uint32_t dir = userID % 10000;
  const std::string digest = utils::Md5Sum(url);
  if (oss && !oss->Document.empty()) return fmt::format("img/{}/{}/{}.jpg", oss->Document, dir, digest);
  return fmt::format("img/{}/{}.jpg", dir, digest);
}

// Compares the channel's name and sex with the stored ones, `n` and `s`, by request type; flag 1
// asks for an update. It also writes the filtered name and normalised sex back into `result`,
// where IdentityOf later reads the name.
SexAndNickname checkSexAndNickname(const thirdparty::Params& params, thirdparty::Result& result,
                                   std::uint32_t userID, std::string_view n, int s) {
  const std::string type = params.Get("type");
  result.NickName = pkgutils::ReplaceBadWord(result.NickName);
  if (!result.NickName.empty() && result.NickName != "0") {
    MaskPhoneRuns(result.NickName, result.OpenID);
  }
  const std::string N = result.NickName;
  // Channel values 0 and 2 become 0, -1 takes the stored sex, and anything else becomes 1.
  if (result.Sex == 0 || result.Sex == 2) {
    result.Sex = 0;
  } else if (result.Sex == -1) {
    result.Sex = s;
  } else {
    result.Sex = 1;
  }
  const int S = result.Sex;
  const std::string stored(n);
  if (type == "ysdk") {
    if (N.empty()) return {stored, s, 0};
    if (N == stored) return {stored, S, S != s ? 1 : 0};
    return {N, S, 1};
  }
  // This type does not take the channel's nickname; only a changed sex causes an update.
  if (type == "miweb") return {stored, S, S != s ? 1 : 0};
  if (type == "wechat") {
    std::string m = stored;
    int g = 0;
    // With no name on either side one is made from the brand prefix and the id: prefix "ab" and
    // user 77 give "ab77". `g` remembers this, because the name now equals `m` and the comparison
    // below would see no change.
    if (utils::Atoi(RegParam(params, "wechat_login_from"), 0) == 2 && N.empty() && stored.empty()) {
      const auto* brand = configs::GetBrand();
      m = fmt::format("{}{}", brand ? brand->Pfx : std::string(), userID);
      result.NickName = m;
      g = 1;
    }
    // Without a code the channel's name and sex are ignored, so only a generated name asks for an
    // update.
    if (params.Get("code").empty()) return {m, s, g};
    if (!result.NickName.empty() && result.NickName != m) return {result.NickName, S, 1};
    return {m, S, (S != s || g == 1) ? 1 : 0};
  }
  if (type == "mobileqq") {
    if (!N.empty() && N != stored) return {N, S, 1};
    return {stored, S, S != s ? 1 : 0};
  }
  // For the remaining types a stored name wins over the channel's and changes only if the word
  // filter alters it; the sex stays as stored.
  if (!stored.empty()) {
    std::string c = pkgutils::ReplaceBadWord(stored);
    if (c == stored) return {stored, s, 0};
    logging::Info("replace_existing_illegal_nickname", {{"old_illegal", stored}, {"new_legal", c}});
    return {c, s, 1};
  }
  if (!N.empty()) {
    std::string C = pkgutils::ReplaceBadWord(N);
    logging::Info("replace_empty_nickname", {{"nickname", C}});
    return {C, s, 1};
  }
  return {stored, s, 0};
}

asio::awaitable<Profile> Update(server::NodeContextPtr nc, thirdparty::Params& params,
                                thirdparty::Result& result, std::uint32_t userID,
                                Profile fromReply, std::int32_t avatarID) {
  const auto& guid = nc->GUID;
  MsgRouteUpdate rec;
  rec.UserID = userID;
  rec.Sex = static_cast<std::uint8_t>(fromReply.sex);
  SexAndNickname ns = checkSexAndNickname(params, result, userID, fromReply.nickname, fromReply.sex);
  if (ns.flag == 1) {
    rec.UpdateFlag |= 1;
    rec.Nickname = runtime::Utf8ToUtf16(ns.nickname);
    rec.Sex = static_cast<std::uint8_t>(ns.sex);
  }
  // Given back whenever no update goes out: the checked name and sex with the stored avatar.
  Profile kept{ns.nickname, ns.sex, fromReply.avatar, fromReply.avatarHD};
  std::string newURL = result.AvatarURL;
  std::string oldURL = fromReply.avatar;
  auto check = checkAvatar(userID, avatarID, std::move(newURL), std::move(oldURL));
  auto checked = co_await std::move(check);
  AvatarChange avatar;
  if (checked) {
    avatar = std::move(*checked);
  } else {
    logging::Debug("[naud] check avatar failed", {{"rid", guid.Int()},
                                                  {"guid", guid.String()},
                                                  {"err", checked.error().message()}});
    // A failed check still leads to an update: id -2 keeps the old address and sets bits 2 and 4
    // below.
    avatar = AvatarChange{-2, fromReply.avatar, avatarToHD(result.AvatarURL)};
  }
  if (avatar.id != 0) {
    rec.AvatarID = avatar.id;
    rec.AvatarURL = std::move(avatar.url);
    rec.AvatarURLHD = std::move(avatar.urlHD);
    rec.UpdateFlag |= 2;
    if (avatar.id == -2) rec.UpdateFlag |= 4;
  } else if (rec.UpdateFlag == 0) {
    co_return kept;
  } else {
    // Only the name or sex changed: the stored avatar goes along, because the encoder writes
    // AvatarURL whatever the flags say.
    rec.AvatarID = avatarID;
    rec.AvatarURL = fromReply.avatar;
    rec.AvatarURLHD = fromReply.avatarHD;
  }
  logging::Info("update request", {{"rid", guid.Int()},
                                   {"guid", guid.String()},
                                   {"userID", rec.UserID},
                                   {"flag", rec.UpdateFlag},
                                   {"nickname", ns.nickname},
                                   {"sex", rec.Sex},
                                   {"avatarID", rec.AvatarID},
                                   {"avatar", rec.AvatarURL},
                                   {"avatarHD", rec.AvatarURLHD}});
  auto us = center::GetUserServer();
  if (!us) {
    logging::Error("update failed",
                   {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", "user-server is offline"}});
    co_return kept;
  }
  gprotocol::Message msg = gprotocol::NewMessage(consts::MsgIDLoginUserUpdateAvatar);
  gprotocol::MsgBaseRoute route;  // no reply comes: the GUID stays zero
  auto ls = center::GetLoginServer();
  route.FromServer = static_cast<std::uint16_t>(ls ? ls->ID : 0);
  route.ToServer = static_cast<std::uint16_t>(us->ID);
  route.ServerType = static_cast<std::uint16_t>(us->Type);
  msg.SetRoute(route);
  msg.SetBody(EncodeMsgRouteUpdate(rec));
  auto st = SendToParent(std::move(msg))();
  if (!st) {
    logging::Error("update failed",
                   {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", st.error().message()}});
    co_return kept;
  }
  co_return Profile{ns.nickname, ns.sex, rec.AvatarURL, rec.AvatarURLHD};
}

}  // namespace api::other
