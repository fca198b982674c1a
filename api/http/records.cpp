/*
 * Turns decoded JSON requests into the fixed route records sent upstream, and upstream answers
 * into JSON text. The Fields methods tie JSON keys to the members of one record, the NewMsgRoute
 * functions combine that filled record with the node context, and the Rsp functions write the
 * replies. Text goes into fixed arrays and is cut to fit, without an error. Some values come from
 * the context and others from the request, so the source of each matters when changing a builder.
 */
#include "api/http/records.h"

#include <algorithm>
#include <locale.h>
#include <wctype.h>

#include "internal/const/const.h"
#include "internal/pkg/runtime/utf8.h"
#include "internal/pkg/utils/bytes.h"
#include "internal/pkg/utils/crypto.h"
#include "internal/server/node_context.h"
#include "utils/json_writer.h"

namespace api::http {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Takes either letter case, so b and B both give 11; -1 marks a character that is no hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Upper case of every letter, as the peers' Unicode mapping does (C.UTF-8 is built into the
// C library; without it only ASCII letters change).
std::string ToUpper(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const runtime::DecodedRune r = runtime::DecodeRune(text, pos);
    pos += r.size;
    char32_t c = r.rune;
    // ASCII is mapped by hand, so it comes out the same with or without the locale.
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      continue;
    }
    if (utf8) c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
    runtime::AppendRune(out, c);
  }
  return out;
}

// Cuts text to N UTF-16 units, where a character beyond U+FFFF takes two. Shorter text leaves the
// rest of the field as it was, so callers pass a freshly made record.
template <std::size_t N>
void PutUnits(std::array<std::uint16_t, N>& field, std::string_view text) {
  const std::vector<std::uint16_t> units = runtime::Utf8ToUtf16(text);
  std::copy_n(units.begin(), std::min(units.size(), N), field.begin());
}

std::string HexGUID(const gprotocol::UUID& g) {
  std::string out;
  out.reserve(32);
  for (auto b : g.bytes) {
    out += kHexLower[b >> 4];
    out += kHexLower[b & 15];
  }
  return out;
}

std::string Dotted(std::uint32_t ip) { return pkgutils::Long2IP(ip); }

}  // namespace

bool ReqClient::IsMiniGame() const { return ToUpper(AppType) == "MINIGAME"; }

// Appends pointers to this object's own members, so the record must stay alive and in place until
// the decode is done.
void ReqClient::AddFields(utils::Fields& f) {
  f.insert(f.end(), {{"apptype", &AppType},
                     {"version", &Version},
                     {"appid", &AppID},
                     {"channelid", &ChannelID},
                     {"clienttype", &ClientType},
                     {"devicecode", &DeviceCode}});
}

utils::Fields ReqLoginByUsername::Fields() {
  utils::Fields f{{"gameshortname", &GameShortName},
                  {"islusmaplatform", &IsLusmaPlatform},
                  {"username", &Username},
                  {"password", &Password},
                  {"macaddress", &MacAddress},
                  {"logindomain", &LoginDomain},
                  {"userid", &UserID},
                  {"userfromid", &UserfromId}};
  AddFields(f);
  return f;
}

utils::Fields ReqLoginByGuest::Fields() {
  utils::Fields f{{"username", &Username}, {"sex", &Sex}};
  AddFields(f);
  return f;
}

utils::Fields ReqAllocRole::Fields() {
  utils::Fields f{{"nickname", &Nickname},
                  {"avatar", &Avatar},
                  {"brand", &Brand},
                  {"sex", &Sex},
                  {"recommend", &Recommend}};
  AddFields(f);
  return f;
}

utils::Fields ReqLoginByOther::Fields() {
  utils::Fields f{{"key", &Key}, {"uri", &Uri}, {"value", &Value}, {"logindomain", &LoginDomain}};
  AddFields(f);
  return f;
}

std::array<std::uint8_t, 16> PasswordField(std::string_view password) {
  // The second round's digits decoded: the raw MD5 of the first round's text.
  const std::string last = pkgutils::PasswordMd5(ToUpper(password), 2);
  std::array<std::uint8_t, 16> out{};
  // Each byte joins two digits, as "f0" gives 15 << 4 | 0 = 240. The bound also checks the text's
  // length, so a shorter digest would leave zero bytes rather than be read past its end.
  for (std::size_t i = 0; i < out.size() && 2 * i + 1 < last.size(); ++i)
    out[i] = static_cast<std::uint8_t>(HexValue(last[2 * i]) << 4 | HexValue(last[2 * i + 1]));
  return out;
}

username::MsgRouteLoginByUsernameV3 NewMsgRouteLoginByUsername(const server::NodeContext& nc,
                                                               const ReqLoginByUsername& req) {
  username::MsgRouteLoginByUsernameV3 r;
  r.UserID = req.UserID;
  r.GameShortName = req.GameShortName;
  r.IsLusmaPlatform = req.IsLusmaPlatform ? 1 : 0;
  r.Version = req.Version;
  r.AppID = req.AppID;
  r.ChannelID = req.ChannelID;
  // The mask drops the high bits: 0xF004 goes out as 0x0004.
  r.ClientType = req.ClientType & consts::ClientTypeDeviceMask;
  r.IP = nc.IP;
  r.Password = PasswordField(req.Password);
  PutUnits(r.UserName, req.Username);
  return r;
}

username::MsgRouteLoginByUsernameV4 NewMsgRouteLoginByUsernameV4(const server::NodeContext& nc,
                                                                 const ReqLoginByUsername& req) {
  username::MsgRouteLoginByUsernameV4 r;
  // Assigns the V3 part alone, leaving just the V4 addition to fill; a change to the V3 builder
  // thus reaches both.
  static_cast<username::MsgRouteLoginByUsernameV3&>(r) = NewMsgRouteLoginByUsername(nc, req);
  r.UserfromId = req.UserfromId;
  return r;
}

std::string GuestName(std::string_view username) {
  std::string out;
  // The bound needs a full pair, so the odd last digit of "abcde" is dropped and "ABCD" remains.
  for (std::size_t i = 0; i + 1 < username.size(); i += 2) {
    const int hi = HexValue(username[i]), lo = HexValue(username[i + 1]);
    // Stops rather than skips: "ab1g22" gives "AB", and the valid pair after the bad one is
    // ignored.
    if (hi < 0 || lo < 0) break;
    out += kHexUpper[hi];
    out += kHexUpper[lo];
  }
  return out;
}

guest::MsgRouteLoginByGuestV3 NewMsgRouteLoginByGuest(const server::NodeContext& nc,
                                                      const ReqLoginByGuest& req) {
  guest::MsgRouteLoginByGuestV3 r;
  r.IP = nc.IP;
  r.Version = nc.Version;
  r.AppID = nc.AppID;
  r.ChannelID = nc.ChannelID;
  r.UserFrom = 1;
  // Works from the request's type, not the context's, and also sets IsLusmaPlatform: 0x0005
  // becomes 0x8005 with the flag at 1, 0xF005 becomes 0x4005 with 0.
  guest::SetGuestClientType(r, req.ClientType);
  PutUnits(r.UserName, GuestName(req.Username));
  return r;
}

guest::MsgRouteAllocRole NewMsgRouteAllocRole(const server::NodeContext& nc,
                                              const ReqAllocRole& req) {
  guest::MsgRouteAllocRole r;
  r.Brand = req.Brand;
  r.AppID = req.AppID;
  r.Avatar = req.Avatar;
  r.Recommend = req.Recommend;
  r.Channel = req.ChannelID;
  r.IP = nc.IP;
  PutUnits(r.NickName, req.Nickname);
  std::copy_n(req.DeviceCode.begin(), std::min(req.DeviceCode.size(), r.Code.size()),
              r.Code.begin());
  // Keeps the code null-terminated when the device code fills the array: of 50 characters, 41 stay
  // and the 42nd byte is 0.
  r.Code.back() = 0;
  // Fixed at 1; the request's Sex is not passed on.
  r.Sex = 1;
  // Goes out unmasked, high bits included, unlike the type in the user-name record.
  r.ClientType = nc.ClientType;
  return r;
}

namespace {

// The keys both login replies begin with.
utils::JSONObject LoginReply(std::uint8_t status, std::string_view guid, std::uint32_t userID,
                             std::string_view ip, std::uint16_t port, std::string_view ipStr) {
  // Keys come out in the order of these calls, so callers append theirs after the shared ones.
  utils::JSONObject o;
  o.Uint("status", status)
      .Str("msg", consts::M(status))
      .Str("guid", guid)
      .Uint("userid", userID)
      .Str("serverip", ip)
      .Uint("serverport", port)
      .Str("serveripstr", ipStr);
  return o;
}

}  // namespace

std::string RspLoginByUsername(const username::MsgLoginByUsernameReply& r) {
  return LoginReply(consts::RcOk, HexGUID(r.GUID), r.UserID, Dotted(r.ServerIP), r.ServerPort,
                    r.ServerIPStr)
      .StrList("serveriparr", r.ServerIPArr)
      .Str("logindata", r.LoginData)
      .Take();
}

std::string RspLoginByUsernameFailed(std::uint8_t result, std::uint32_t userID) {
  // Carries the same keys as the success reply; nullopt is written as null.
  return LoginReply(result, "", userID, "", 0, "")
      .StrList("serveriparr", std::nullopt)
      .Str("logindata", "")
      .Take();
}

std::string RspLoginByGuest(const guest::MsgLoginByGuestSuccess& r) {
  return LoginReply(consts::RcOk, HexGUID(r.GUID), r.UserID, Dotted(r.ServerIP), r.ServerPort,
                    r.ServerIPStr)
      .Take();
}

std::string RspLoginByGuestFailed(std::uint8_t result, std::uint32_t userID) {
  return LoginReply(result, "", userID, "", 0, "").Take();
}

// Serves success and failure alike: status and name are independent, and a nonzero status may
// carry a name.
std::string RspAllocRole(std::uint8_t status, std::string_view userName) {
  return utils::JSONObject()
      .Uint("status", status)
      .Str("msg", consts::M(status))
      .Str("username", userName)
      .Take();
}

}  // namespace api::http
