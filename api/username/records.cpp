/*
 * Converts the records of a user-name login to and from wire bytes, one field at a time at fixed
 * offsets, so struct padding does not reach the wire. A client body is deciphered and checked
 * first; the route builders then join the decoded fields with the node context and put a digest in
 * place of the password. The user server's reply is parsed on the way back, and the client's
 * answer is marshalled from the outcome. The functions keep no state between calls, and decoders
 * report bad input in their returned struct.
 */
#include "api/username/records.h"

#include <fmt/format.h>

#include <algorithm>

#include "gprotocol/des.h"
#include "internal/const/const.h"
#include "internal/pkg/utils/bytes.h"
#include "internal/pkg/utils/crypto.h"
#include "internal/server/node_context.h"

namespace api::username {

namespace {

std::string UnitsText(std::span<const std::uint16_t> units) {
  return pkgutils::Uint16s2String(units, 0);
}

// A character that is no hex digit counts as 0, while 'B' and 'b' both give 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Starts from a fresh DecodedLogin, so a refusal carries none of the fields read so far, the
// password included.
DecodedLogin Refuse(std::uint8_t result, std::string_view err) {
  DecodedLogin d;
  d.result = result;
  d.err = runtime::Error(err);
  return d;
}

}  // namespace

std::string MsgLoginByUsername::String() const {
  return fmt::format(
      "{{GameShortName:{} IsLusmaPlatform:{} UserName:{} MacAddress:{:02x} UserID:{} "
      "UserfromId:{}}}",
      GameShortName, IsLusmaPlatform, UnitsText(UserName), fmt::join(MacAddress, ""), UserID,
      UserfromId);
}

DecodedLogin DecodeMsgLoginByUsername(const gprotocol::UUID& guid,
                                      std::span<const std::uint8_t> body) {
  // Bytes 0 to 3 and the flag at index 4 must exist before they are read. A body of exactly 5
  // bytes passes and leaves an empty credential block.
  if (body.size() <= 4) return Refuse(consts::RcUnknown, "bad message");
  DecodedLogin d;
  d.msg.GameShortName = gprotocol::GetU32(body.data());
  d.msg.IsLusmaPlatform = body[4] == 1;
  const gprotocol::Bytes plain =
      gprotocol::NewDes().Decrypt(body.subspan(kCredentialOffset), guid.bytes);
  // An empty plaintext is the cipher's refusal, as for a block of 12 bytes (no multiple of 8) or
  // of 520 (over 512).
  if (plain.empty()) return Refuse(consts::RcUnknown, "bad message");

  auto [pwd, pwdBytes] = pkgutils::GetUint16Slice(plain, 0);
  d.msg.Password = pkgutils::Uint16s2String(pwd);
  // The password is measured in UTF-8 bytes but the name below in UTF-16 units: six three-byte
  // characters make 18 bytes and are refused here, yet would pass as a name.
  if (pwdBytes == 0 || d.msg.Password.size() < kMinPasswordBytes ||
      d.msg.Password.size() > kMaxPasswordBytes) {
    return Refuse(consts::RcErrorPassword, "bad password");
  }
  auto [name, nameBytes] = pkgutils::GetUint16Slice(plain, pwdBytes);
  if (nameBytes == 0 || name.size() < kMinUserNameUnits || name.size() > kMaxUserNameUnits) {
    return Refuse(consts::RcErrorName, "bad username");
  }
  d.msg.UserName = std::move(name);
  // Password and name are short, so the tail always lies inside the 512-byte area.
  const std::size_t at = pwdBytes + nameBytes;
  // For "secret1" and "player" the texts take 16 and 14 bytes with their zero units, so at is 30:
  // the address is read from 30 to 35, six bytes are skipped, and the ids follow at 42 and 46.
  std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(at), 6, d.msg.MacAddress.begin());
  d.msg.UserID = gprotocol::GetU32(plain.data() + at + 12);
  d.msg.UserfromId = gprotocol::GetU32(plain.data() + at + 16);
  return d;
}

// The order of the writes is the layout: password at 8, name at 24, SIP at 96, IP at 120, Version
// at 136, ClientType at 144 and the platform byte at 146. Moving a field shifts those after it, in
// version 4 too.
void MsgRouteLoginByUsernameV3::AppendTo(gprotocol::ByteWriter& w) const {
  w.Put(UserID).Put(ByFlag).PutBytes(ByRe).PutBytes(Password);
  for (auto u : UserName) w.Put(u);
  w.PutBytes(SIP).Put(IP).Put(GameShortName).Put(AppID).Put(ChannelID).Put(Version);
  w.Put(ClientType).Put(IsLusmaPlatform);
}

gprotocol::Bytes MsgRouteLoginByUsernameV3::Encode() const {
  gprotocol::ByteWriter w(kSize);
  AppendTo(w);
  return w.Take();
}

std::string MsgRouteLoginByUsernameV3::UserNameText() const { return UnitsText(UserName); }

// Hides the base Encode rather than overriding it, so a call through a V3 reference writes 147
// bytes without UserfromId.
gprotocol::Bytes MsgRouteLoginByUsernameV4::Encode() const {
  gprotocol::ByteWriter w(kSize);
  AppendTo(w);
  w.Put(UserfromId);
  return w.Take();
}

std::array<std::uint8_t, 16> PasswordDigest(std::string_view password) {
  const std::string hex = pkgutils::PasswordMd5(password, 3);
  std::array<std::uint8_t, 16> out{};
  // Two digits make one byte, "7F" giving 7 << 4 | 15 = 0x7F; a text shorter than 32 digits would
  // leave the remaining bytes zero.
  for (std::size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
  }
  return out;
}

std::uint16_t RouteClientType(const server::NodeContext& nc) {
  return nc.ClientType & consts::ClientTypeDeviceMask;
}

MsgRouteLoginByUsernameV3 NewMsgRouteLoginByUsername(const server::NodeContext& nc,
                                                     const MsgLoginByUsername& req) {
  MsgRouteLoginByUsernameV3 r;
  r.UserID = req.UserID;
  r.Password = PasswordDigest(req.Password);
  // The array starts zeroed, so a name of up to 35 units keeps a zero unit behind it, where
  // UserNameText stops.
  std::copy_n(req.UserName.begin(), std::min(req.UserName.size(), r.UserName.size()),
              r.UserName.begin());
  r.IP = nc.IP;
  r.GameShortName = req.GameShortName;
  r.AppID = nc.AppID;
  r.ChannelID = nc.ChannelID;
  r.Version = nc.Version;
  r.ClientType = RouteClientType(nc);
  r.IsLusmaPlatform = req.IsLusmaPlatform ? 1 : 0;
  return r;
}

MsgRouteLoginByUsernameV4 NewMsgRouteLoginByUsernameV4(const server::NodeContext& nc,
                                                       const MsgLoginByUsername& req) {
  MsgRouteLoginByUsernameV4 r;
  static_cast<MsgRouteLoginByUsernameV3&>(r) = NewMsgRouteLoginByUsername(nc, req);
  r.UserfromId = req.UserfromId;
  return r;
}

std::string MsgRouteLoginByUsernameReply::UserNameText() const { return UnitsText(UserName); }

gprotocol::Bytes MsgRouteLoginByUsernameReply::Encode() const {
  gprotocol::ByteWriter w(kSize);
  for (auto u : UserName) w.Put(u);
  w.Put(Result).Put(UserID).Put(HallID).PutBytes(GUID.bytes);
  return w.Take();
}

DecodedReply DecodeMsgRouteLoginByUsernameReply(std::span<const std::uint8_t> body) {
  DecodedReply d;
  if (body.size() <= 72) {
    d.err = runtime::Error("bad message");
    return d;
  }
  MsgRouteLoginByUsernameReply r;
  for (std::size_t i = 0; i < r.UserName.size(); ++i)
    r.UserName[i] = gprotocol::GetU16(&body[2 * i]);
  r.Result = body[72];
  // A refusal needs no more than its result byte, so it is settled before the full-length check
  // and returns both a record and an error.
  if (r.Result != 0) {
    // A locked account names its id where a success has the hall.
    if (r.Result == consts::RcReplyErrorLocked && body.size() >= 81) {
      r.UserID = gprotocol::GetU32(&body[77]);
    }
    d.reply = r;
    d.err = runtime::Error(fmt::format("code: {}", r.Result));
    return d;
  }
  if (body.size() < MsgRouteLoginByUsernameReply::kSize) {
    d.err = runtime::Error("illegel reply");
    return d;
  }
  r.UserID = gprotocol::GetU32(&body[73]);
  r.HallID = gprotocol::GetU32(&body[77]);
  std::copy_n(body.begin() + 81, 16, r.GUID.bytes.begin());
  d.reply = r;
  return d;
}

// Cuts at the first zero byte, which a reader would take as the end, and then at 127 bytes.
std::string MsgLoginByUsernameReply::FitField(std::string_view text) {
  auto zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  return std::string(text.substr(0, kAddrFieldSize - 1));
}

gprotocol::Bytes MsgLoginByUsernameReply::Marshal() const {
  gprotocol::ByteWriter w(64 + ServerIPStr.size() + LoginData.size());
  auto text = [&](std::string_view s) {
    w.PutBytes(pkgutils::String2Bytes(s));
    w.Put(std::uint8_t{0});
  };
  w.PutBytes(GUID.bytes).Put(UserID).Put(ServerIP).Put(ServerPort);
  text(FitField(ServerIPStr));
  // The count is one byte, so entries past 255 are dropped from both the count and the loop;
  // otherwise a reader would lose its place before LoginData.
  const std::size_t n = std::min<std::size_t>(ServerIPArr.size(), 255);
  w.Put(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) text(FitField(ServerIPArr[i]));
  text(LoginData);
  return w.Take();
}

gprotocol::Bytes MsgLoginByUsernameFailed::Encode() const {
  gprotocol::ByteWriter w(5);
  w.Put(Result).Put(UserID);
  return w.Take();
}

}  // namespace api::username
