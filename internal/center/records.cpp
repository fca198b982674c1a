/*
 * Converts the records of the center and parent links between structs and wire bytes. Records of
 * fixed size check the length once and then read each field in place. The center's reply contains
 * zero-terminated texts, so its later fields have no fixed offsets and are read in order by a
 * cursor that remembers when the data ran out. Each Encode and its decoder must keep the same
 * field order and widths, because nothing in the bytes names a field.
 */
#include "internal/center/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/pkg/runtime/utf8.h"
#include "internal/pkg/utils/bytes.h"

namespace center {

namespace {

using gprotocol::Bytes;
using gprotocol::PutU16;
using gprotocol::PutU32;

// Tells an empty body from a partial one: 0 bytes give "EOF", 10 bytes of a longer record give
// "unexpected EOF".
runtime::Error EndOfData(std::size_t have) {
  return runtime::Error(have == 0 ? "EOF" : "unexpected EOF");
}

// Writes the low byte first and adds no terminator; callers either append a zero unit or rely on a
// fixed-width field.
void PutUnits(Bytes& out, std::span<const std::uint16_t> units) {
  for (std::uint16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
}

// The width comes from T, so a field's declared type decides its size on the wire: a 16-bit 0x1234
// becomes 34 12.
template <class T>
void PutLE(Bytes& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads the center reply's fields in order; a number that does not fit sets `cut`.
class ReplyReader {
 public:
  // pos must not lie beyond the body, because Num subtracts it from the size in unsigned
  // arithmetic.
  explicit ReplyReader(std::span<const std::uint8_t> body, std::size_t pos)
      : body_(body), pos_(pos) {}

  // Never sets cut itself. A body that ends inside a text is noticed by the next Num, which finds
  // too few bytes left.
  U16Text Text() {
    auto [units, taken] = pkgutils::GetUint16Slice(body_, pos_);
    pos_ += taken;
    return units;
  }
  // Once cut is set, every later call returns 0 without moving, so a caller can read a run of
  // numbers and test cut once at the end.
  template <class T>
  T Num() {
    if (cut || body_.size() - pos_ < sizeof(T)) {
      cut = true;
      return 0;
    }
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{body_[pos_ + i]} << (8 * i));
    pos_ += sizeof(T);
    return v;
  }
  bool cut = false;

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_;
};

}  // namespace

// Bytes after the record are ignored; only a body that is too short fails.
runtime::Result<CommonServer> CommonServer::Decode(std::span<const std::uint8_t> body) {
  if (body.size() < kSize) return runtime::Fail(EndOfData(body.size()));
  const std::uint8_t* p = body.data();
  return CommonServer{gprotocol::GetU32(p), gprotocol::GetU32(p + 4), gprotocol::GetU32(p + 8),
                      gprotocol::GetU16(p + 12)};
}

Bytes CommonServer::Encode() const {
  Bytes out(kSize);
  PutU32(out.data(), ID);
  PutU32(out.data() + 4, Type);
  PutU32(out.data() + 8, IP);
  PutU16(out.data() + 12, Port);
  return out;
}

std::string CommonServer::String() const {
  return fmt::format("{{{} {} {} {}}}", ID, Type, IP, Port);
}

runtime::Result<MsgCommonServerLeavePlatform> MsgCommonServerLeavePlatform::Decode(
    std::span<const std::uint8_t> body) {
  if (body.size() < kSize) return runtime::Fail(EndOfData(body.size()));
  return MsgCommonServerLeavePlatform{gprotocol::GetU32(body.data()),
                                      gprotocol::GetU32(body.data() + 4)};
}

Bytes MsgCommonServerLeavePlatform::Encode() const {
  Bytes out(kSize);
  PutU32(out.data(), ID);
  PutU32(out.data() + 4, Type);
  return out;
}

// Name and Password go out at full width without terminators, which keeps every later field at a
// fixed offset.
Bytes MsgRegisterServer::Encode() const {
  Bytes out;
  out.reserve(kSize);
  out.insert(out.end(), GUID.bytes.begin(), GUID.bytes.end());
  PutUnits(out, Name);
  PutUnits(out, Password);
  PutLE(out, Type);
  PutLE(out, IP);
  PutLE(out, Version);
  out.insert(out.end(), MacAddress.begin(), MacAddress.end());
  out.push_back(NeedServerInfo);
  PutLE(out, ServerFlag);
  return out;
}

runtime::Result<MsgRegisterServer> MsgRegisterServer::Decode(std::span<const std::uint8_t> body) {
  if (body.size() < kSize) return runtime::Fail(EndOfData(body.size()));
  gprotocol::ByteReader r(body);
  MsgRegisterServer m;
  m.GUID.bytes = r.Array<16>();
  for (auto& u : m.Name) u = r.U16();
  for (auto& u : m.Password) u = r.U16();
  m.Type = r.U32();
  m.IP = r.U32();
  m.Version = r.U32();
  m.MacAddress = r.Array<6>();
  m.NeedServerInfo = r.U8();
  m.ServerFlag = r.U32();
  return m;
}

MsgRegisterServer NewMsgRegisterServer(std::string_view svrName, std::string_view password,
                                       const gprotocol::UUID& guid, std::uint32_t version,
                                       std::span<const std::uint8_t> mac) {
  MsgRegisterServer m;
  m.GUID = guid;
  m.Name = FixedUtf16<40>(svrName);
  m.Password = FixedUtf16<20>(password);
  m.Type = kRegisterTypeLogin;
  m.IP = 0;
  m.Version = version;
  // A shorter address fills only the first bytes and a longer one is cut to the field.
  std::copy_n(mac.begin(), std::min(mac.size(), m.MacAddress.size()), m.MacAddress.begin());
  m.NeedServerInfo = 1;
  m.ServerFlag = kRegisterServerFlag;
  return m;
}

runtime::Result<MsgRegisterServerReply> MsgRegisterServerReply::Decode(
    std::span<const std::uint8_t> body) {
  if (body.size() < kSize) return runtime::Fail(EndOfData(body.size()));
  MsgRegisterServerReply r;
  std::memcpy(r.GUID.bytes.data(), body.data(), 16);
  r.Code = body[16];
  return r;
}

Bytes MsgRegisterServerReply::Encode() const {
  Bytes out(GUID.bytes.begin(), GUID.bytes.end());
  out.push_back(Code);
  return out;
}

Bytes CenterReply::Encode() const {
  Bytes out(GUID.bytes.begin(), GUID.bytes.end());
  out.push_back(Code);
  // Each text ends with a zero unit, which is how the decoder finds the start of the next one.
  for (const U16Text* t : {&CenterServerPass, &DBServerIP, &ParentServerIP, &Command, &DBServerPass,
                           &ParentServerPass}) {
    PutUnits(out, *t);
    PutLE<std::uint16_t>(out, 0);
  }
  for (std::uint32_t v : {IsChild, ID, LogFilter, KeepPingTimeOut}) PutLE(out, v);
  for (std::uint16_t v : {MaxClient, Port, DBServerPort, ParentServerPort}) PutLE(out, v);
  PutUnits(out, LogServerIP);
  PutLE<std::uint16_t>(out, 0);
  PutLE(out, LogServerPort);
  return out;
}

// Callers must check Code: a refusal is returned as a successful decode.
runtime::Result<CenterReply> DecodeCenterReply(std::span<const std::uint8_t> body) {
  if (body.size() < MsgRegisterServerReply::kSize) return runtime::Fail("bad message");
  CenterReply r;
  std::memcpy(r.GUID.bytes.data(), body.data(), 16);
  r.Code = body[16];
  // A refusal may consist of these 17 bytes alone, so the remaining fields are left at their
  // defaults and not looked for.
  if (r.Code != 0) return r;
  ReplyReader rd(body, 17);
  r.CenterServerPass = rd.Text();
  r.DBServerIP = rd.Text();
  r.ParentServerIP = rd.Text();
  r.Command = rd.Text();
  r.DBServerPass = rd.Text();
  r.ParentServerPass = rd.Text();
  r.IsChild = rd.Num<std::uint32_t>();
  r.ID = rd.Num<std::uint32_t>();
  r.LogFilter = rd.Num<std::uint32_t>();
  r.KeepPingTimeOut = rd.Num<std::uint32_t>();
  r.MaxClient = rd.Num<std::uint16_t>();
  r.Port = rd.Num<std::uint16_t>();
  r.DBServerPort = rd.Num<std::uint16_t>();
  r.ParentServerPort = rd.Num<std::uint16_t>();
  // Without the parent's port the identity is unusable: refuse rather than register as 0.
  if (rd.cut) return runtime::Fail("bad message");
  // The log server comes last and is optional: if its port is missing, the reply is still
  // accepted, with port 0 and logServerMissing set.
  r.LogServerIP = rd.Text();
  r.LogServerPort = rd.Num<std::uint16_t>();
  r.logServerMissing = rd.cut;
  return r;
}

// Eight zeros, then id ^ xorConst as hex bytes, lowest first. For id 7001 (0x1B59) and 0x5A5A1234
// the result is 0x5A5A096D, which gives "000000006d095a5a".
std::string ParentFallbackPassword(std::uint32_t id, std::uint32_t xorConst) {
  std::uint32_t v = id ^ xorConst;
  std::string out = "00000000";
  for (int i = 0; i < 4; ++i) out += fmt::format("{:02x}", (v >> (8 * i)) & 0xFF);
  return out;
}

U16Text ToUtf16(std::string_view text) { return runtime::Utf8ToUtf16(text); }

std::string FromUtf16(std::span<const std::uint16_t> units) {
  return pkgutils::Uint16s2String(units);
}

}  // namespace center
