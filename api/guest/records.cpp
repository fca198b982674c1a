/*
 * Translates the guest login and role allocation records between wire bytes and structs, and
 * builds the server requests from a client's request plus the connection's NodeContext. The
 * decoders check the length first and report a short body as "bad message". The encoders write
 * field after field, so the order of their calls is the wire format and has to match the reader at
 * the other end. A guest's id becomes an account name in hex on its way to the user server.
 */
#include "api/guest/records.h"

#include <algorithm>

#include "gprotocol/des.h"
#include "internal/pkg/utils/bytes.h"
#include "internal/server/node_context.h"

namespace api::guest {

namespace {

constexpr std::size_t kKeySize = 8;
// Covers the device code, the nickname, four 32-bit fields and the Sex byte. It has to change
// together with the reads in DecodeMsgAllocRole.
constexpr std::size_t kFixedAllocRole = 131;  // up to and with Sex
constexpr std::uint16_t kPlatformBit = 0x4000;
constexpr std::uint16_t kLusmaTop = 0x8000;

runtime::Error BadMessage() { return runtime::Error("bad message"); }

// Writes every unit, including the zeros after the text, so a name takes the same space whatever
// its length.
void PutName(gprotocol::ByteWriter& w, const Name36& n) {
  for (auto u : n) w.Put(u);
}

Name36 ReadName(gprotocol::ByteReader& r) {
  Name36 n{};
  for (auto& u : n) u = r.U16();
  return n;
}

std::string NameText(const Name36& n) { return pkgutils::Uint16s2String(n, 0); }

}  // namespace

runtime::Result<MsgLoginByGuest> DecodeMsgLoginByGuest(std::span<const std::uint8_t> body) {
  if (body.size() < kKeySize) return std::unexpected(BadMessage());
  // The body brings its own key: the first 8 bytes decrypt all that follows them.
  const gprotocol::Bytes plain =
      gprotocol::NewDes().Decrypt(body.subspan(kKeySize), body.first(kKeySize));
  // 16 bytes of guest id, 2 of client type and 1 of sex make 19; anything beyond is ignored.
  if (plain.size() < 19) return std::unexpected(BadMessage());  // empty: not deciphered
  MsgLoginByGuest m;
  std::copy_n(plain.begin(), 16, m.GUID.bytes.begin());
  m.ClientType = gprotocol::GetU16(&plain[16]);
  m.Sex = plain[18] == 1;
  return m;
}

gprotocol::Bytes MsgRouteLoginByGuestV3::Encode() const {
  gprotocol::ByteWriter w(kSize);
  w.Put(UserID).Put(ByFlag).PutBytes(ByRe);
  PutName(w, UserName);
  w.Put(Version).PutBytes(SIP).Put(IP).Put(AppID).Put(ChannelID).Put(UserFrom).Put(ClientType);
  w.Put(IsLusmaPlatform);
  return w.Take();
}

MsgRouteLoginByGuestV3 NewMsgRouteLoginByGuest(const MsgLoginByGuest& req,
                                               const server::NodeContext& nc) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  MsgRouteLoginByGuestV3 r;
  for (std::size_t i = 0; i < req.GUID.bytes.size(); ++i) {
    // Each byte gives two units, high half first: 0xA7 at index 0 puts 'A' in unit 0 and '7' in
    // unit 1. The 16 bytes fill units 0 to 31.
    r.UserName[2 * i] = static_cast<std::uint16_t>(kHex[req.GUID.bytes[i] >> 4]);
    r.UserName[2 * i + 1] = static_cast<std::uint16_t>(kHex[req.GUID.bytes[i] & 15]);
  }
  r.Version = nc.Version;
  r.IP = nc.IP;
  r.AppID = nc.AppID;
  r.ChannelID = nc.ChannelID;
  // Uses the client type of the login request, not the one the connection gave at its version
  // check.
  SetGuestClientType(r, req.ClientType);
  return r;
}

void SetGuestClientType(MsgRouteLoginByGuestV3& r, std::uint16_t clientType) {
  // A clear platform bit selects the Lusma case. 0x0001 sets the flag to 1 and adds 0x8000, while
  // 0x4001 sets it to 0 and adds 0x4000, each on top of the bits the mask keeps.
  const bool lusma = (clientType & kPlatformBit) == 0;
  r.IsLusmaPlatform = lusma ? 1 : 0;
  r.ClientType = static_cast<std::uint16_t>((clientType & consts::ClientTypeDeviceMask) |
                                            (lusma ? kLusmaTop : kPlatformBit));
}

std::string MaskGuestName(std::string_view name) {
  // Four characters from each end would reveal a name of 8 or fewer completely. "0123456789AB"
  // becomes "0123...89AB".
  if (name.size() <= 8) return "...";
  return std::string(name.substr(0, 4)) + "..." + std::string(name.substr(name.size() - 4));
}

gprotocol::Bytes MsgLoginByGuestSuccess::Encode() const {
  gprotocol::ByteWriter w(kSize);
  w.PutBytes(GUID.bytes).Put(UserID).Put(ServerIP).Put(ServerPort);
  std::array<std::uint8_t, 128> field{};
  // Copies at most 127 bytes into the zeroed field, so the text always ends with a zero byte.
  std::copy_n(ServerIPStr.begin(), std::min(ServerIPStr.size(), field.size() - 1), field.begin());
  w.PutBytes(field);
  return w.Take();
}

std::string MsgAllocRole::CodeText() const {
  auto end = std::find(Code.begin(), Code.end(), 0);
  // A code without a closing zero gives an empty text, not the raw bytes.
  if (end == Code.end()) return {};
  return std::string(Code.begin(), end);
}

std::string MsgAllocRole::NickNameText() const { return NameText(NickName); }

runtime::Result<MsgAllocRole> DecodeMsgAllocRole(std::span<const std::uint8_t> body) {
  // The reads below rely on this check. The case without a zero byte takes four bytes after the
  // fixed part with no test of its own.
  if (body.size() < MsgAllocRole::kMinSize) return std::unexpected(BadMessage());
  gprotocol::ByteReader r(body);
  MsgAllocRole m;
  m.Code = r.Array<consts::DeviceCodeLen>();
  m.NickName = ReadName(r);
  m.Avatar = r.U32();
  m.Brand = r.U32();
  m.AppID = r.U32();
  m.Channel = r.U32();
  m.Sex = r.U8();
  // A text closed by a zero byte, then the optional recommender; no zero at all leaves the
  // recommender right after Sex.
  const auto rest = body.subspan(kFixedAllocRole);
  const auto zero = std::find(rest.begin(), rest.end(), 0);
  if (zero == rest.end()) {
    m.Recommend = gprotocol::GetU32(rest.data());
  } else if (const auto after = static_cast<std::size_t>(zero - rest.begin()) + 1;
             rest.size() - after >= 4) {
    // For "ab", a zero and 4 more bytes, the zero is at 2, `after` is 3 and 7 - 3 = 4 bytes are
    // left to read. With fewer than 4 left, Recommend keeps its default.
    m.Recommend = gprotocol::GetU32(rest.data() + after);
  }
  // A name counts as empty when its first unit is zero, whatever the later units hold.
  if (m.NickName[0] == 0) return std::unexpected(runtime::Error("nickname is empty"));
  return m;
}

gprotocol::Bytes MsgRouteAllocRole::Encode() const {
  gprotocol::ByteWriter w(kSize);
  w.PutBytes(Code);
  PutName(w, NickName);
  w.Put(Avatar).Put(IP).Put(Brand).Put(AppID).Put(Channel).Put(Sex).Put(ClientType);
  w.PutBytes(AliID).Put(Type).Put(Recommend);
  return w.Take();
}

MsgRouteAllocRole NewMsgRouteAllocRole(const MsgAllocRole& req, const server::NodeContext& nc) {
  MsgRouteAllocRole r;
  r.Code = req.Code;
  // Forces a closing zero even if the client filled the whole field; a code of full length loses
  // its last byte.
  r.Code.back() = 0;
  r.NickName = req.NickName;
  r.Avatar = req.Avatar;
  r.IP = nc.IP;
  r.Brand = req.Brand;
  r.AppID = req.AppID;
  r.Channel = req.Channel;
  r.ClientType = nc.ClientType;
  r.Recommend = req.Recommend;
  return r;
}

std::string MsgRouteAllocRoleReply::UserNameText() const { return NameText(UserName); }

gprotocol::Bytes MsgRouteAllocRoleReply::Encode() const {
  gprotocol::ByteWriter w(kSize);
  w.Put(Result);
  PutName(w, UserName);
  w.Put(UserID);
  return w.Take();
}

runtime::Result<MsgRouteAllocRoleReply> DecodeRouteAllocRoleReply(
    std::span<const std::uint8_t> body) {
  // A longer body is accepted, and the bytes after the user id are ignored.
  if (body.size() < MsgRouteAllocRoleReply::kSize) return std::unexpected(BadMessage());
  gprotocol::ByteReader r(body);
  MsgRouteAllocRoleReply m;
  m.Result = r.U16();
  m.UserName = ReadName(r);
  m.UserID = r.U32();
  return m;
}

// Carries just the result and the name; the user id from the database server's reply is not sent
// to the client.
gprotocol::Bytes MsgAllocRoleReply::Encode() const {
  gprotocol::ByteWriter w(kSize);
  w.Put(Result);
  PutName(w, UserName);
  return w.Take();
}

}  // namespace api::guest
