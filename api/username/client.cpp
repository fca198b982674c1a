/*
 * Builds request bodies field by field in wire order and reads replies back by offset. Fixed-width
 * texts are cut or zero-filled to their width; free-length ones end in a zero byte or zero unit.
 * For a user-name login, EncipherCredentials makes the block that LoginByUsernameBody wraps; for a
 * guest, LoginByGuestBody pads and enciphers the output of GuestBlock itself. The decoders check
 * the length before reading and return nothing for a body that does not fit. No state is kept
 * between calls.
 */
#include "api/username/client.h"

#include <algorithm>

#include "gprotocol/des.h"
#include "internal/pkg/runtime/utf8.h"
#include "utils/utf8.h"

namespace api::username::client {

namespace {

void PutText(gprotocol::ByteWriter& w, std::string_view s) {
  w.PutBytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  w.Put(std::uint8_t{0});
}

void PutUnits(gprotocol::ByteWriter& w, std::string_view s) {
  for (auto u : Utf16(s)) w.Put(u);
  w.Put(std::uint16_t{0});
}

// A zero-terminated text at `pos`; none without its zero byte.
std::optional<std::string> ReadText(std::span<const std::uint8_t> b, std::size_t& pos) {
  // Clamping pos keeps the start iterator inside the span; a pos past the end then finds nothing
  // and gives none. pos moves only on success: for the bytes 'a', 'b', 0, 'c' read from 0, the
  // result is "ab" and pos becomes 3.
  auto it = std::find(b.begin() + static_cast<std::ptrdiff_t>(std::min(pos, b.size())), b.end(), 0);
  if (it == b.end()) return std::nullopt;
  std::string s(b.begin() + static_cast<std::ptrdiff_t>(pos), it);
  pos = static_cast<std::size_t>(it - b.begin()) + 1;
  return s;
}

// The GUID, user id and hall address that open both login replies.
void ReadReplyHead(gprotocol::ByteReader& rd, LoginReply& r) {
  // Takes 16 + 4 + 4 + 2 = 26 bytes in this order; both callers check the length before they call.
  r.GUID.bytes = rd.Array<16>();
  r.UserID = rd.U32();
  r.ServerIP = rd.U32();
  r.ServerPort = rd.U16();
}

}  // namespace

gprotocol::Bytes CheckVersion2Body(std::uint64_t version, std::uint32_t appID,
                                   std::uint32_t channelID, std::uint16_t clientType,
                                   std::string_view deviceCode,
                                   std::optional<std::string_view> host) {
  gprotocol::ByteWriter w(64);
  w.Put(version).Put(appID).Put(channelID).Put(clientType);
  std::array<std::uint8_t, 42> dev{};
  std::copy_n(deviceCode.begin(), std::min(deviceCode.size(), dev.size()), dev.begin());
  w.PutBytes(dev);
  // An absent host adds nothing and the body stays at 60 bytes; an empty one still adds its zero
  // byte, making 61.
  if (host) PutText(w, *host);
  return w.Take();
}

gprotocol::Bytes CheckVersion1Body(std::uint64_t version, std::uint16_t clientType,
                                   std::optional<std::string_view> deviceCode) {
  gprotocol::ByteWriter w(52);
  w.Put(version).Put(clientType);
  if (deviceCode) {
    std::array<std::uint8_t, 42> dev{};
    std::copy_n(deviceCode->begin(), std::min(deviceCode->size(), dev.size()), dev.begin());
    w.PutBytes(dev);
  }
  return w.Take();
}

std::optional<CheckVersionReply> DecodeCheckVersionReply(std::span<const std::uint8_t> body) {
  if (body.size() < 17) return std::nullopt;
  CheckVersionReply r;
  r.Result = body[0];
  std::copy_n(body.begin() + 1, 16, r.GUID.bytes.begin());
  return r;
}

std::vector<std::uint16_t> Utf16(std::string_view text) { return runtime::Utf8ToUtf16(text); }

gprotocol::Bytes CredentialPlaintext(const Credentials& c) {
  gprotocol::ByteWriter w(64);
  PutUnits(w, c.Password);
  PutUnits(w, c.UserName);
  w.PutBytes(c.MacAddress);
  w.PutBytes(std::array<std::uint8_t, 6>{});
  w.Put(c.UserID).Put(c.UserfromId);
  gprotocol::Bytes b = w.Take();
  // Rounds up to whole 8-byte cipher blocks: password "ab" and name "c" take 6 + 4 bytes, the
  // fixed fields 20, and the sum of 30 becomes 37 / 8 * 8 = 32.
  b.resize((b.size() + 7) / 8 * 8, 0);
  return b;
}

gprotocol::Bytes Encipher(std::span<const std::uint8_t> plain, const gprotocol::UUID& guid) {
  gprotocol::Bytes area = gprotocol::NewDes().Encrypt(plain, guid.bytes);
  // Keeps the ciphertext no longer than the plain block; the min stops resize from growing a
  // shorter result with zeros.
  area.resize(std::min(area.size(), plain.size()));
  return area;
}

gprotocol::Bytes EncipherCredentials(const Credentials& c, const gprotocol::UUID& guid) {
  return Encipher(CredentialPlaintext(c), guid);
}

gprotocol::Bytes LoginByUsernameBody(std::uint32_t gameShortName, std::uint8_t platformFlag,
                                     std::span<const std::uint8_t> block) {
  gprotocol::ByteWriter w(5 + block.size());
  w.Put(gameShortName).Put(platformFlag).PutBytes(block);
  return w.Take();
}

std::optional<LoginReply> DecodeLoginReply(std::span<const std::uint8_t> body) {
  if (body.size() < 26) return std::nullopt;
  LoginReply r;
  gprotocol::ByteReader rd(body);
  ReadReplyHead(rd, r);
  std::size_t pos = rd.Position();
  auto ip = ReadText(body, pos);
  // The count byte must still follow the address text, or body[pos++] would read past the end.
  if (!ip || pos >= body.size()) return std::nullopt;
  r.ServerIPStr = *ip;
  const std::size_t n = body[pos++];
  for (std::size_t i = 0; i < n; ++i) {
    auto a = ReadText(body, pos);
    // One address without its zero byte drops the whole reply, so a caller never sees a partial
    // list.
    if (!a) return std::nullopt;
    r.ServerIPArr.push_back(*a);
  }
  auto data = ReadText(body, pos);
  if (!data) return std::nullopt;
  r.LoginData = *data;
  return r;
}

std::optional<LoginFailed> DecodeLoginFailed(std::span<const std::uint8_t> body) {
  if (body.size() < 5) return std::nullopt;
  return LoginFailed{body[0], gprotocol::GetU32(body.data() + 1)};
}

}  // namespace api::username::client

namespace api::username::client {

gprotocol::Bytes GuestBlock(const std::array<std::uint8_t, 16>& guestID, std::uint16_t clientType,
                            std::uint8_t sex) {
  gprotocol::ByteWriter w(24);
  w.PutBytes(guestID).Put(clientType).Put(sex);
  return w.Take();
}

gprotocol::Bytes LoginByGuestBody(const std::array<std::uint8_t, 8>& key,
                                  std::span<const std::uint8_t> plain) {
  gprotocol::Bytes block(plain.begin(), plain.end());
  // GuestBlock's 16 + 2 + 1 = 19 bytes are padded to 24 here.
  block.resize((block.size() + 7) / 8 * 8, 0);
  gprotocol::Bytes sealed = gprotocol::NewDes().Encrypt(block, key);
  sealed.resize(std::min(sealed.size(), block.size()));
  gprotocol::ByteWriter w(8 + sealed.size());
  w.PutBytes(key).PutBytes(sealed);
  return w.Take();
}

std::optional<LoginReply> DecodeGuestLoginReply(std::span<const std::uint8_t> body) {
  // The size must match exactly, unlike in DecodeLoginReply: the 26-byte head and a 128-byte text
  // field.
  if (body.size() != 154) return std::nullopt;
  LoginReply r;
  gprotocol::ByteReader rd(body);
  ReadReplyHead(rd, r);
  auto field = rd.Read(128);
  // A text that fills all 128 bytes has no zero, and find then returns the end of the field.
  r.ServerIPStr.assign(field.begin(), std::find(field.begin(), field.end(), 0));
  return r;
}

gprotocol::Bytes AllocRoleBody(const AllocRoleRequest& r) {
  gprotocol::ByteWriter w(160);
  std::array<std::uint8_t, 42> dev{};
  std::copy_n(r.DeviceCode.begin(), std::min(r.DeviceCode.size(), dev.size()), dev.begin());
  w.PutBytes(dev);
  std::array<std::uint16_t, 36> nick{};
  auto units = Utf16(r.NickName);
  // The limit counts UTF-16 units, not bytes. A name of exactly 36 units fills the field with no
  // zero after it.
  std::copy_n(units.begin(), std::min(units.size(), nick.size()), nick.begin());
  for (auto u : nick) w.Put(u);
  w.Put(r.Avatar).Put(r.Brand).Put(r.AppID).Put(r.Channel).Put(r.Sex);
  PutText(w, r.Text);
  // An absent recommender adds no bytes, while a value of 0 adds four zero bytes.
  if (r.Recommend) w.Put(*r.Recommend);
  return w.Take();
}

std::optional<AllocRoleReply> DecodeAllocRoleReply(std::span<const std::uint8_t> body) {
  if (body.size() != 74) return std::nullopt;
  AllocRoleReply r;
  r.Result = gprotocol::GetU16(body.data());
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < 36; ++i) {
    // The units start after the two result bytes, so i = 35 reads bytes 72 and 73, the last of the
    // 74.
    const std::uint16_t u = gprotocol::GetU16(&body[2 + 2 * i]);
    if (u == 0) break;
    units.push_back(u);
  }
  runtime::AppendUtf16AsUtf8(r.UserName, units);
  return r;
}

}  // namespace api::username::client
