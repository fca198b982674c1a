/*
 * Turns registration parameters or an outside channel's result into a fixed-size record, sends it
 * to the database server and decodes the answer. A builder checks or cleans the texts and fills
 * the record; RegisterExchange then has EncodeRegisterBody append the trailer, sends the message
 * and waits for the reply with the same GUID. The address limit is a separate step for the caller
 * to run before building. The flows share one wait setting, and the configuration supplies the
 * limits, gifts and channel ids.
 */
#include "api/other/registration.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "api/other/login.h"
#include "api/other/lua.h"
#include "api/other/wait.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "gprotocol/message.h"
#include "internal/const/const.h"
#include "internal/env/ipblocker.h"
#include "internal/pkg/runtime/utf8.h"
#include "internal/pkg/utils/bytes.h"
#include "internal/pkg/utils/crypto.h"
#include "internal/pkg/utils/wordfilter.h"
#include "internal/server/reply_channel.h"
#include "utils/codec.h"
#include "utils/strings.h"

namespace api::other {

namespace asio = boost::asio;

namespace {

// Process-wide. RegisterExchange reads it when it starts waiting, so a change applies to later
// exchanges.
WaitSetting gRegisterWait{std::chrono::seconds(10)};

// Unicode simple case mapping of the C library's UTF-8 locale (ASCII only without it).
locale_t Utf8Locale() {
  // Made once, on first use, and kept for the life of the process. A locale object of its own
  // leaves the global locale untouched.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Decodes one character at a time, so the result may differ in length from the input.
template <class Map>
std::string MapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto r = runtime::DecodeRune(text, i);
    // A valid character from 0x80 up takes at least two bytes in UTF-8, so a size of one at such a
    // byte means that decoding failed.
    if (r.size == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += text[i];  // an invalid byte stays as it is
    } else {
      runtime::AppendRune(out, map(r.rune));
    }
    i += r.size;
  }
  return out;
}

std::string Lower(std::string_view text) {
  return MapRunes(text, [](char32_t c) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), Utf8Locale()));
  });
}
std::string Upper(std::string_view text) {
  return MapRunes(text, [](char32_t c) {
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), Utf8Locale()));
  });
}
// Independent of any locale, which is enough for hex digits.
std::string UpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The first 12 characters of the upper-case hex MD5 of `text`.
std::string Md5Prefix(std::string_view text) { return UpperAscii(utils::Md5Sum(text)).substr(0, 12); }

// The field is cleared first, so a shorter text is zero-padded. The cut counts bytes, not
// characters, and a text of N bytes or more leaves no closing zero.
template <std::size_t N>
void CopyCut(std::array<std::uint8_t, N>& field, std::string_view text) {
  field.fill(0);
  std::copy_n(text.begin(), std::min(text.size(), N), field.begin());
}
// Counterpart of CopyCut: with no zero in the field, find returns the end and the whole field is
// taken.
template <std::size_t N>
std::string UpToZero(const std::array<std::uint8_t, N>& field) {
  return std::string(field.begin(), std::find(field.begin(), field.end(), std::uint8_t{0}));
}

// Joins the brand's bits with the client's: 0x0100 and 0x0003 give 0x0103. Without a brand the
// client's bits stand alone.
std::uint16_t ClientTypeOf(const thirdparty::NodeInfo& nc) {
  const auto* brand = configs::GetBrand();
  return static_cast<std::uint16_t>((brand ? brand->Client : 0) | nc.ClientType);
}

AccountRecord Refuse(std::string text, std::string err) {
  return AccountRecord{std::nullopt, std::move(text), runtime::Error(std::move(err))};
}

// Mobile numbers in a channel nickname.
const RE2& PhoneRun() {
  // Compiled once. Each match is a three-digit prefix and eight digits; after 14 only a 7 fits, so
  // 14512345678 is left alone. Nothing anchors the pattern, so it also matches the first eleven
  // digits of a longer run.
  static const RE2 re("((13[\\d])|(147)|(15[\\d])|(16[\\d])|17[\\d]|(18[\\d])|(19[\\d]))[0-9]{8}");
  return re;
}

}  // namespace

void MaskPhoneRuns(std::string& text, std::string_view openID) {
  // The replacement is plain hex, so it holds no backslash that RE2 would read as a group
  // reference. All numbers in one text get the same replacement.
  RE2::GlobalReplace(&text, PhoneRun(), Md5Prefix(openID));
}

// Lower-casing comes before the conversion, as it may change the length. The limit counts UTF-16
// units, so a character outside the basic plane uses two of the 36, and a full field has no
// closing zero.
void MsgRouteRegister::SetNickname(std::string_view text) {
  Nickname.fill(0);
  const auto units = runtime::Utf8ToUtf16(Lower(text));
  std::copy_n(units.begin(), std::min(units.size(), kNicknameUnits), Nickname.begin());
}

std::string MsgRouteRegister::NicknameText() const { return pkgutils::Uint16s2String(Nickname); }
std::string MsgRouteRegister::NameText() const { return UpToZero(Name); }
std::string MsgRouteRegister::DevCodeText() const { return UpToZero(DevCode); }

// Written field by field because the struct in memory may hold padding. The order is the wire
// layout: 26 bytes of numbers, then Nickname at 26, Name at 98, Password at 226, Avatar at 242,
// DevCode at 370, IP at 412 and Sex at 476. Moving or resizing a field shifts those after it.
gprotocol::Bytes MsgRouteRegister::Encode() const {
  gprotocol::ByteWriter w(kSize);
  w.Put(Version).Put(SpreadID).Put(AppID).Put(ChannelID).Put(ClientType).Put(UserFrom).Put(
      InitPropTypeCount);
  for (std::uint16_t u : Nickname) w.Put(u);
  w.PutBytes(Name).PutBytes(Password).PutBytes(Avatar).PutBytes(DevCode).PutBytes(IP).Put(Sex);
  return w.Take();
}

// The record is a copy, so setting its gift count leaves the caller's record as it was.
gprotocol::Bytes EncodeRegisterBody(MsgRouteRegister record, const RegisterTrailer& t) {
  record.InitPropTypeCount = static_cast<std::uint16_t>(t.Gifts.size());
  gprotocol::ByteWriter w(MsgRouteRegister::kSize + 64 + t.Gifts.size() * 12);
  w.PutBytes(record.Encode());
  // A text ends at its zero byte and has no length, so one holding a zero would shift what
  // follows; RegParam cuts request values for this reason.
  auto text = [&w](std::string_view s) {
    w.PutBytes(pkgutils::String2Bytes(s));
    w.Put(std::uint8_t{0});
  };
  w.Put(std::uint8_t{0});
  text(t.UnionID);
  text(t.OpenID);
  // The gifts have no count or end mark of their own here: a reader finds Source by the record's
  // InitPropTypeCount, at 12 bytes a gift.
  for (const RegGive& g : t.Gifts) w.Put(g.PropID).Put(g.PropCount);
  text(t.Source);
  text(t.Type);
  text(t.City);
  return w.Take();
}

std::vector<RegGive> RegistrationGifts() {
  std::vector<RegGive> gifts;
  if (const auto* give = configs::GetRegGive()) {
    for (const auto& [id, count] : give->Ext) gifts.push_back(RegGive{id, count});
  }
  return gifts;
}

std::optional<MsgRouteRegisterReply> DecodeMsgRouteRegisterReply(std::span<const std::uint8_t> body) {
  // The length is tested before the fixed offsets are read: 128 bytes of name, 4 of user id, 2 of
  // channel id and 1 of result make 135. Bytes beyond that are ignored.
  if (body.size() < MsgRouteRegisterReply::kSize) return std::nullopt;
  MsgRouteRegisterReply r;
  const auto name = body.first(128);
  r.Username.assign(name.begin(), std::find(name.begin(), name.end(), std::uint8_t{0}));
  r.UserID = gprotocol::GetU32(body.data() + 128);
  r.UserFrom = gprotocol::GetU16(body.data() + 132);
  r.Result = body[134];
  return r;
}

std::string RegParam(const thirdparty::Params& params, std::string_view key) {
  std::string v = params.Get(key);
  if (auto z = v.find('\0'); z != std::string::npos) v.resize(z);
  return v;
}

// Three outcomes: admitted (no `err`), refused (`restricted` and `err`) and store failure (`err`
// alone). A caller must test `err`, as `restricted` stays false when the store fails.
asio::awaitable<IPRestriction> IsIPRestricted(std::uint32_t ip, std::int64_t now) {
  const auto& limits = configs::Get().RegBlockIPs;
  auto restricted = [](std::string code) {
    IPRestriction r;
    r.restricted = true;
    r.text = consts::UserErrorRet(code, "注册限制");
    r.err = runtime::Error(code);
    // Moved last, because the text and the error above are still made from `code`.
    r.code = std::move(code);
    return r;
  };
  // The block ends at the stored second itself: with an end of 100 the address is refused at 99
  // and passes at 100. A blocked address returns here, before the daily counter.
  if (auto it = limits.BlockedUntil.find(ip); it != limits.BlockedUntil.end() && it->second > now) {
    co_return restricted("EU_IP_RESTRICTION_HC");
  }
  if (limits.MaxRegCountPerIPDay <= 0) co_return IPRestriction{};
  auto storeFailed = [](runtime::Error e) {
    IPRestriction r;
    r.text = consts::ServerErrorRet("ES_IP_RESTRICTION", e);
    r.err = std::move(e);
    return r;
  };
  const auto& blocker = env::DefaultUserRegistrationsIPBlocker();
  // With a daily limit set, a missing counter refuses the registration instead of letting it
  // through uncounted.
  if (!blocker) co_return storeFailed(runtime::Error("registration counter is not running"));
  auto admitted = co_await blocker->AdmitIPReg(ip, limits.MaxRegCountPerIPDay);
  if (!admitted) co_return storeFailed(admitted.error());
  if (!*admitted) co_return restricted("EU_IP_RESTRICTION_DAY");
  co_return IPRestriction{};
}

// The order of the checks decides which reply a request with several faults gets. Version,
// SpreadID, Avatar, IP and Sex keep their zero defaults here.
AccountRecord NewMsgRouteRegisterAccount(const thirdparty::Params& params) {
  if (utils::Trim(RegParam(params, "type")).empty()) {
    return Refuse(std::string(kLuaSystem), "param(type) is required");
  }
  const std::string username = utils::Trim(RegParam(params, "username"));
  const std::string skip = utils::Trim(RegParam(params, "skipBadWord"));
  // The configured default applies to an absent or blank parameter. Another value, such as "false"
  // or "TRUE", forces the check even where the configuration skips it.
  const bool skipped = skip == "true" || (skip.empty() && configs::GetSkipUsernameRegBWC());
  if (!utils::CheckPhone(username) && !skipped) {
    auto [ok, word] = pkgutils::ValidateBadWord(username);
    if (!ok) {
      // The word goes into a Lua string literal and is escaped, as a quote in it would end the
      // literal early.
      return Refuse("return {status=10000,msg=\"用户名非法, 包含敏感词" + consts::LuaEscape(word) +
                        "\"}",
                    "param(username) is invalid");
    }
  }
  if (username.empty()) {
    return Refuse("return {status=119,msg=\"用户名不能为空\"}", "param(username) is required");
  }
  // Neither the password nor the device code is trimmed, so spaces count as content.
  const std::string password = RegParam(params, "password");
  if (password.empty()) {
    return Refuse("return {status=119,msg=\"密码不能为空\"}", "param(password) is required");
  }
  const std::string udid = RegParam(params, "udid");
  if (udid.empty()) {
    return Refuse("return {status=119,msg=\"设备码不能为空\"}", "param(udid) is required");
  }

  std::string nickname = pkgutils::ReplaceBadWord(RegParam(params, "nickname"));
  // Words are replaced first, so the length is that of the cleaned text. Eight characters or more
  // become the first three, a star and the last four: "abcdefgh" gives "abc*efgh".
  if (!utils::Substr(nickname, 7).empty()) {  // more than 7 characters
    nickname = utils::Substr(nickname, 0, 3) + "*" + utils::Substr(nickname, -4);
  }
  if (nickname.empty()) nickname = Md5Prefix(username);

  MsgRouteRegisterAccount rec;
  rec.SetNickname(nickname);
  // The password is upper-cased before hashing, so "Secret12" and "sEcReT12" give the same digest.
  const std::string digest = pkgutils::PasswordMd5(Upper(password), 2);
  // Two hex digits make one byte: "f0" becomes 0xF0. The bound stops at the end of a short digest
  // and leaves the remaining bytes zero.
  for (std::size_t i = 0; i < rec.Password.size() && 2 * i + 1 < digest.size(); ++i) {
    rec.Password[i] = static_cast<std::uint8_t>(std::stoi(digest.substr(2 * i, 2), nullptr, 16));
  }
  CopyCut(rec.Name, username);
  CopyCut(rec.DevCode, udid);
  const auto& nc = params.NodeContext;
  rec.AppID = nc.AppID;
  rec.ChannelID = nc.ChannelID;
  rec.UserFrom = configs::GetUserFrom("brand");
  rec.ClientType = ClientTypeOf(nc);
  return AccountRecord{std::move(rec), {}, std::nullopt};
}

// Unlike the account builder this one refuses nothing: it cleans the nickname or makes one up, and
// leaves the password zero.
MsgRouteRegisterThirdparty NewMsgRouteRegisterThirdparty(const thirdparty::Params& params,
                                                         thirdparty::Result& result,
                                                         std::int64_t now) {
  const auto& nc = params.NodeContext;
  MsgRouteRegisterThirdparty rec;
  rec.AppID = nc.AppID;
  rec.ChannelID = nc.ChannelID;
  rec.ClientType = ClientTypeOf(nc);
  rec.Version = static_cast<std::int64_t>(nc.Version);
  rec.UserFrom = result.UserFrom;
  CopyCut(rec.Name, result.UserName);
  CopyCut(rec.DevCode, RegParam(params, "udid"));
  CopyCut(rec.IP, pkgutils::Long2IP(nc.IP));
  // 0 and 2 become 0 and any other value, negative ones included, becomes 1; a "wechat_login_type"
  // of 1 then sets 1 whatever the channel said.
  rec.Sex = (result.Sex != 0 && result.Sex != 2) ? 1 : 0;
  if (utils::Atoi(RegParam(params, "wechat_login_type")) == 1) rec.Sex = 1;

  result.NickName = pkgutils::ReplaceBadWord(result.NickName);
  // "0" counts as no nickname. A "wechat_login_from" of 2 keeps the empty or "0" name instead of
  // generating one.
  if (result.NickName.empty() || result.NickName == "0") {
    if (utils::Atoi(RegParam(params, "wechat_login_from")) != 2) {
      result.NickName = Md5Prefix(std::to_string(now));
    }
  } else {
    MaskPhoneRuns(result.NickName, result.OpenID);
  }
  // Done after the cleaning; the record holds the lower-cased form, while `result` keeps its
  // letter case.
  rec.SetNickname(result.NickName);
  return rec;
}

std::chrono::steady_clock::duration GetRegisterWait() { return gRegisterWait.Get(); }
void SetRegisterWait(std::chrono::steady_clock::duration d) { gRegisterWait.Set(d); }

asio::awaitable<RegisterOutcome> RegisterExchange(const gprotocol::UUID& guid,
                                                  std::shared_ptr<gprotocol::Done> done,
                                                  MsgRouteRegister record,
                                                  RegisterTrailer trailer) {
  gprotocol::Message msg = NewDatabaseServerMessage(consts::MsgIDRouteRegister, guid);
  // Must be read before the next line moves the record away.
  std::string account = record.NameText();
  msg.SetBody(EncodeRegisterBody(std::move(record), trailer));

  auto send = SendToParent(std::move(msg));
  server::ReplyResult res = co_await server::Exchange(guid, consts::MsgIDRouteRegisterReply,
                                                      GetRegisterWait(), std::move(done), send,
                                                      std::move(account));
  RegisterOutcome out;
  switch (res.outcome) {
    // Done is the signal that the client has left, not a success.
    case server::ReplyOutcome::Done:
      out.failure = RegisterFailure::Closed;
      co_return out;
    case server::ReplyOutcome::Timeout:
      out.failure = RegisterFailure::Timeout;
      co_return out;
    case server::ReplyOutcome::SendFailed:
      out.failure = RegisterFailure::Send;
      out.error = res.error.message();
      co_return out;
    case server::ReplyOutcome::Reply:
      break;
  }
  out.reply = DecodeMsgRouteRegisterReply(res.message->GetBody());
  // Keeps the rule callers rely on: a failure of None comes with a reply.
  if (!out.reply) out.failure = RegisterFailure::Short;
  co_return out;
}

}  // namespace api::other
