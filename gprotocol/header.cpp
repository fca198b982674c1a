/*
 * Converts the fixed-size wire records to and from bytes, and builds default headers and heartbeat
 * bodies. Each Write and Read pair uses the same hard-coded offsets field by field, so struct
 * padding never reaches the wire and the two must be changed together. Neither takes a length: the
 * caller provides 8 bytes for a header, 24 for a route section and 28 for a split trailer.
 */
#include "gprotocol/header.h"

#include <chrono>
#include <cstring>

namespace gprotocol {

void MsgHeader::Write(std::uint8_t* out) const {
  PutU16(out, Len);
  PutU16(out + 2, MessageID);
  out[4] = Mask;
  out[5] = Flag;
  out[6] = RouteCount;
  out[7] = Offset;
}

MsgHeader MsgHeader::Read(const std::uint8_t* in) {
  MsgHeader h;
  h.Len = GetU16(in);
  h.MessageID = GetU16(in + 2);
  h.Mask = in[4];
  h.Flag = in[5];
  h.RouteCount = in[6];
  h.Offset = in[7];
  return h;
}

void MsgBaseRoute::Swap() { std::swap(FromServer, ToServer); }

void MsgBaseRoute::Write(std::uint8_t* out) const {
  std::memcpy(out, GUID.bytes.data(), 16);
  PutU16(out + 16, FromServer);
  PutU16(out + 18, ToServer);
  PutU16(out + 20, ServerType);
  PutU16(out + 22, Reserved);
}

MsgBaseRoute MsgBaseRoute::Read(const std::uint8_t* in) {
  MsgBaseRoute r;
  std::memcpy(r.GUID.bytes.data(), in, 16);
  r.FromServer = GetU16(in + 16);
  r.ToServer = GetU16(in + 18);
  r.ServerType = GetU16(in + 20);
  r.Reserved = GetU16(in + 22);
  return r;
}

void MessageSubEndHeader::Write(std::uint8_t* out) const {
  std::memcpy(out, GUID.bytes.data(), 16);
  PutU32(out + 16, MessageSize);
  PutU32(out + 20, RealSize);
  PutU32(out + 24, Index);
}

MessageSubEndHeader MessageSubEndHeader::Read(const std::uint8_t* in) {
  MessageSubEndHeader t;
  std::memcpy(t.GUID.bytes.data(), in, 16);
  t.MessageSize = GetU32(in + 16);
  t.RealSize = GetU32(in + 20);
  t.Index = GetU32(in + 24);
  return t;
}

Bytes MsgHeart::ToBytes() const {
  // The same test on DelayTime sizes the buffer and guards the second write, so the two must stay
  // in step.
  Bytes b(DelayTime != 0 ? 8 : 4);
  PutU32(b.data(), TimeStamp);
  if (DelayTime != 0) PutU32(b.data() + 4, DelayTime);
  return b;
}

MsgHeart NewMsgHeart() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  MsgHeart h;
  h.TimeStamp =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  return h;
}

MsgHeart NewMsgHeart(std::int64_t lastTimStamp) {
  // One clock reading serves both fields, so they describe the same instant.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  MsgHeart h;
  h.TimeStamp =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // With lastTimStamp 1000 and a clock at 1002.5 s this gives 1002500 - 1000000 = 2500. A stamp
  // ahead of the clock wraps: -1 becomes 0xFFFFFFFF.
  h.DelayTime = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms - 1000 * lastTimStamp));
  return h;
}

MsgHeader NewMessageDefaultHeader(std::uint16_t msgID) {
  MsgHeader h;
  // Len counts the header alone until packing adds the body's size.
  h.Len = HLMsg;
  h.Offset = HLMsg;
  h.Flag = MSG_HEADER_FLAG_MASK | MSG_HEADER_FLAG_ENCODE | MSG_HEADER_FLAG_COMPRESS;
  h.MessageID = msgID;
  return h;
}

}  // namespace gprotocol
