/*
 * Converts between packed byte bodies and the records of the web request, the login route and the
 * account change, and prepares request parameters for log lines. Encoders append fields strictly
 * in wire order, with explicit zero runs for the gaps, so the order of the Put calls is the
 * layout. Decoders compare the body size with the fixed offsets before they read them. The
 * functions share no mutable state; a refused body comes back as an error value, for a login reply
 * together with the Lua text to answer with.
 */
#include "api/other/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "api/other/lua.h"
#include "internal/const/const.h"
#include "internal/pkg/runtime/utf8.h"
#include "internal/pkg/utils/bytes.h"
#include "utils/trim.h"

namespace api::other {

namespace {

// An allow list: a name missing here is masked, so a new parameter stays hidden until it is added.
// Names match exactly, including case.
constexpr std::array<std::string_view, 12> kLoggedParams = {
    "type",   "userfromid", "udid",      "min_from",          "city",           "detail",
    "from",   "wechat_id",  "region",    "wechat_login_from", "accountUpgrade", "invite",
};

// Copies `text` into a zero-filled field of `n` bytes, cut at its size.
void PutText(gprotocol::ByteWriter& w, std::string_view text, std::size_t n) {
  // A text of `n` bytes or more fills the field and leaves no terminator, so a reader has to stop
  // at the field's size.
  const std::size_t used = std::min(text.size(), n);
  w.PutBytes({reinterpret_cast<const std::uint8_t*>(text.data()), used});
  for (std::size_t i = used; i < n; ++i) w.Put(std::uint8_t{0});
}

void PutZeros(gprotocol::ByteWriter& w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) w.Put(std::uint8_t{0});
}

std::string Units(std::span<const std::uint16_t> u) { return pkgutils::Uint16s2String(u); }

}  // namespace

std::string_view StripScheme(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  return url;
}

// Yields at least one segment, even for an empty URL, so front() below is valid. A trailing slash
// adds an empty last segment: "h/x/" gives "h", "x", "".
std::vector<std::string> SplitSegments(std::string_view url) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = url.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(url.substr(start));
      break;
    }
    out.emplace_back(url.substr(start, slash - start));
    start = slash + 1;
  }
  out.front() = std::string(utils::TrimSet(out.front(), " "));
  return out;
}

WebRequest DecodeWebRequest(std::span<const std::uint8_t> body) {
  WebRequest r;
  // Eight key bytes and one byte that is skipped. A shorter body leaves Key at 0.
  if (body.size() < 9) {
    r.err = runtime::Error("bad message");
    return r;
  }
  // Set before the remaining checks so that a later error still carries the key. The high half is
  // widened to 64 bits before the shift, since shifting a 32-bit value by 32 is undefined.
  r.Key = gprotocol::GetU32(body.data()) |
          (std::uint64_t{gprotocol::GetU32(body.data() + 4)} << 32);
  const auto rest = body.subspan(9);
  const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  if (zero == rest.end()) {
    r.err = runtime::Error("bad message");
    return r;
  }
  const std::string_view url(reinterpret_cast<const char*>(rest.data()),
                             static_cast<std::size_t>(zero - rest.begin()));
  // Everything after the first zero belongs to the query, including any further zero bytes. If
  // that zero is the last byte, the query is empty.
  const std::string_view query(reinterpret_cast<const char*>(&*zero) + 1,
                               static_cast<std::size_t>(rest.end() - zero - 1));
  r.URL = std::string(StripScheme(url));
  r.URIParams = SplitSegments(r.URL);
  auto parsed = utils::ParseQuery(query);
  if (parsed.error) {
    // The URL and its segments are already filled in at this point; only RawParams stays empty.
    r.err = runtime::Error("bad params(" + MaskedQuery(query) + ")");
    return r;
  }
  r.RawParams = std::move(parsed.values);
  return r;
}

gprotocol::Bytes EncodeWebReply(std::uint64_t key, std::string_view text) {
  // 8 bytes of key, 4 of status and the final zero make 13.
  gprotocol::ByteWriter w(13 + text.size());
  w.Put(key).Put(std::uint32_t{200});
  w.PutBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  w.Put(std::uint8_t{0});
  return w.Take();
}

bool LoggedParam(std::string_view name) {
  return std::find(kLoggedParams.begin(), kLoggedParams.end(), name) != kLoggedParams.end();
}

// Each masked value prints its own "***", so the number of values stays visible.
std::string MaskedParams(const utils::QueryValues& params) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : params) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ":[";
    const bool shown = LoggedParam(name);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ' ';
      out += shown ? std::string_view(values[i]) : std::string_view("***");
    }
    out += ']';
  }
  out += ']';
  return out;
}

// Works on the raw text and not on parsed values, because DecodeWebRequest calls it for queries
// that failed to parse.
std::string MaskedQuery(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  // The "<=" gives a query ending in "&" one more, empty piece, which keeps that last "&" in the
  // output.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    if (!out.empty() || start > 0) out += '&';
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    // The name is compared in decoded form, so an escaped spelling of a listed name still counts
    // as listed. A name that cannot be decoded is masked.
    auto decoded = utils::QueryUnescape(name);
    if (eq == std::string_view::npos || (decoded && LoggedParam(*decoded))) {
      out += piece;
    } else {
      out += name;
      out += "=***";
    }
    start = amp + 1;
  }
  return out;
}

void MsgRouteLoginByOtherV3::SetUserName(std::string_view name) {
  // Cleared first, so a shorter name leaves nothing of an earlier one behind. A name of 128 units
  // or more has no terminator.
  UserName.fill(0);
  const auto units = runtime::Utf8ToUtf16(name);
  std::copy_n(units.begin(), std::min(units.size(), kNameUnits), UserName.begin());
}

gprotocol::Bytes MsgRouteLoginByOtherV3::Encode() const {
  gprotocol::ByteWriter w(kSize);
  // Each field's width comes from its member's type; changing a type moves everything after it.
  // The name starts at 8, Version at 288 and IP at 312.
  w.Put(UserID).Put(std::uint8_t{0});
  PutZeros(w, 3);
  for (std::uint16_t u : UserName) w.Put(u);
  PutZeros(w, 24);
  w.Put(Version).Put(AppID).Put(ChannelID).Put(UserFrom).Put(ClientType).Put(IsLusmaPlatform);
  PutZeros(w, 3);
  w.Put(IP);
  PutZeros(w, 12);
  return w.Take();
}

std::string MsgRouteLoginByOtherReplyV3::UserNameText() const { return Units(UserName); }
std::string MsgRouteLoginByOtherReplyV3::NicknameText() const { return Units(Nickname); }

std::string ReplyAccount(std::uint16_t msgID, std::span<const std::uint8_t> body) {
  if (msgID == consts::MsgIDLoginUserByOtherReplyV3 && body.size() >= 256) {
    return Units(pkgutils::GetUint16SliceWithLength(body, 0, 128));
  }
  if ((msgID == consts::MsgIDRouteChangeAccountReply || msgID == consts::MsgIDRouteRegisterReply) &&
      body.size() >= 128) {
    const auto name = body.first(128);
    // If no zero is found, the name is all 128 bytes.
    return std::string(name.begin(), std::find(name.begin(), name.end(), std::uint8_t{0}));
  }
  return {};
}

std::string RequestAccount(std::span<const std::uint8_t> body) {
  // The name follows the 4-byte user id and 4 zero bytes that MsgRouteLoginByOtherV3::Encode
  // writes.
  if (body.size() < 8 + 256) return {};
  return Units(pkgutils::GetUint16SliceWithLength(body, 8, 128));
}

std::string RefusalText(std::uint8_t result, std::uint32_t bannedID) {
  switch (result) {
    case 2:
      return "return {status=2,msg=\"密码错误\"}";
    case 3:
      return "return {status=3,msg=\"账号已登录\"}";
    case 4:
      return "return {status=4,msg=\"设备码不合法\"}";
    case 5:
      return fmt::format("return {{status=5,msg=\"账号被封停，请联系客服(ID:{})\"}}", bannedID);
    case 6:
      return std::string(kLuaNoHall);
    case 7:
      return "return {status=-8,msg=\"登录失败，请下载新包进行游戏\"}";
    // Takes Result 1 as well as unknown values.
    default:
      return std::string(kLuaFailed);
  }
}

DecodedOtherReply DecodeMsgRouteLoginByOtherReply(std::span<const std::uint8_t> body) {
  using R = MsgRouteLoginByOtherReplyV3;
  DecodedOtherReply out;
  auto shortBody = [&] {
    out.text = std::string(kLuaFailed);
    out.err = runtime::Error("bad message");
    return out;
  };
  if (body.size() < R::kMinSize) return shortBody();
  R r;
  for (std::size_t i = 0; i < r.UserName.size(); ++i)
    r.UserName[i] = gprotocol::GetU16(body.data() + 2 * i);
  r.UserFrom = gprotocol::GetU16(body.data() + 256);
  r.Result = body[258];
  // Decided before the success size is checked, because a refusal may end right after Result. The
  // banned id needs bytes 263 to 266, hence 267; a shorter body shows 0. On success the same
  // offset holds HallID.
  if (r.Result != 0) {
    const std::uint32_t banned = body.size() >= 267 ? gprotocol::GetU32(body.data() + 263) : 0;
    out.text = RefusalText(r.Result, banned);
    out.err = runtime::Error(std::to_string(r.Result));
    out.reply = std::move(r);
    return out;
  }
  if (body.size() < R::kSuccessSize) return shortBody();
  r.UserID = gprotocol::GetU32(body.data() + 259);
  r.HallID = gprotocol::GetU32(body.data() + 263);
  std::copy_n(body.begin() + 267, 16, r.GUID.bytes.begin());
  r.Weight = static_cast<std::int64_t>(gprotocol::GetU32(body.data() + 283) |
                                       (std::uint64_t{gprotocol::GetU32(body.data() + 287)} << 32));

  // The optional tail; a text without its terminator ends the reading.
  std::size_t pos = R::kSuccessSize;
  // Unsigned, so `pos` must not pass the end of the body.
  auto left = [&] { return body.size() - pos; };
  // Exactly two bytes are not read as a nickname; the first of them becomes Sex.
  if (left() > 2) {
    auto [units, used] = pkgutils::GetUint16Slice(body, pos);
    // A cut tail is still a success: the fields read so far are returned, the others keep their
    // defaults, and no error is set.
    if (used == 0) {
      out.reply = std::move(r);
      return out;
    }
    r.Nickname = std::move(units);
    pos += used;
  }
  // With fewer than four bytes left nothing is consumed, so the next byte is taken as Sex.
  if (left() >= 4) {
    r.AvatarID = static_cast<std::int32_t>(gprotocol::GetU32(body.data() + pos));
    pos += 4;
  }
  if (left() >= 1) r.Sex = body[pos++];
  for (std::string* text : {&r.Avatar, &r.AvatarHD}) {
    if (left() < 1) break;
    auto [s, used] = pkgutils::GetString(body, pos);
    if (used == 0) {
      out.reply = std::move(r);
      return out;
    }
    *text = std::move(s);
    pos += used;
  }
  if (left() >= 1) r.HasPassword = body[pos] == 1;
  out.reply = std::move(r);
  return out;
}

gprotocol::Bytes MsgRouteChangeAccount::Encode() const {
  // 128 + 128 + 16 zero bytes put DeviceCode at 272, and its 42 bytes put UserState at 314.
  gprotocol::ByteWriter w(kSize);
  PutText(w, OldUserName, 128);
  PutText(w, UserName, 128);
  PutZeros(w, 16);
  PutText(w, DeviceCode, 42);
  w.Put(UserState).Put(OldUserFrom).Put(UserFrom);
  return w.Take();
}

runtime::Result<MsgRouteChangeAccountReply> DecodeMsgRouteChangeAccountReply(
    std::span<const std::uint8_t> body) {
  // An empty body and a cut one get different error texts. Bytes beyond the first 131 are ignored.
  if (body.empty()) return runtime::Fail("EOF");
  if (body.size() < MsgRouteChangeAccountReply::kSize) return runtime::Fail("unexpected EOF");
  MsgRouteChangeAccountReply r;
  r.OldUserName = ReplyAccount(consts::MsgIDRouteChangeAccountReply, body);
  r.OldUserFrom = gprotocol::GetU16(body.data() + 128);
  r.Result = body[130];
  return r;
}

}  // namespace api::other
