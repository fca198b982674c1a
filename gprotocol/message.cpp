/*
 * Turns a message into wire bytes and keeps the set of routed ids. Encode fixes the header, packs
 * the body in place, then writes one frame or a run of split frames that share an id. What it
 * decides on the first call, the size before packing and the split id, stays in the message so
 * that a repeat gives the same bytes; SetBody clears the size but not the id.
 */
#include "gprotocol/message.h"

#include <bitset>
#include <cstring>

#include "gprotocol/pack.h"

namespace gprotocol {

namespace {
// One bit for every 16-bit id, so no id is out of range. Being a function static, it exists on
// first use, even during static initialisation.
std::bitset<65536>& RouteMsgs() {
  static std::bitset<65536> set;
  return set;
}
}  // namespace

void RegisterRouteMsg(std::uint16_t msgId) { RouteMsgs().set(msgId); }
bool IsRouteMsg(std::uint16_t msgId) { return RouteMsgs().test(msgId); }

Message NewMessage(std::uint16_t msgID) {
  return Message(NewMessageDefaultHeader(msgID), std::nullopt, {});
}

MsgHeader& Message::GetHeader() {
  if (!header_) header_ = NewMessageDefaultHeader();
  return *header_;
}

const MsgHeader& Message::GetHeader() const {
  // A const message cannot store a default, so it shows this shared one and stays without a
  // header.
  static const MsgHeader kDefault = NewMessageDefaultHeader();
  return header_ ? *header_ : kDefault;
}

Bytes Message::Encode() {
  MsgHeader& h = GetHeader();
  h.Len = HLMsg;
  if (route_) {
    h.Offset = HLMsg + HLMsgRoute;
    h.Flag |= MSG_HEADER_FLAG_ROUTE;
    h.Len += HLMsgRoute;
  }
  // An unrouted frame's body always follows the header: any other Offset would make the
  // receiver read a route section that is not there.
  if (!route_) h.Offset = HLMsg;
  // Taken before packing, which may shrink the body. A 9000-byte body without a route gives 9008
  // and is sent as split frames even if it compresses to 3000 bytes.
  if (!realSize_) realSize_ = static_cast<std::uint32_t>(body_.size() + h.Offset);
  PackBodyInPlace(body_, h);  // a packed body (FILLED) is left as it is
  // Set afresh because packing adds the body's size only on the first call.
  h.Len = static_cast<std::uint16_t>((route_ ? HLMsg + HLMsgRoute : HLMsg) + body_.size());
  const std::size_t head = route_ ? HLMsg + HLMsgRoute : HLMsg;

  if (*realSize_ <= MaxPacketSize) {
    Bytes out(head + body_.size());
    h.Write(out.data());
    if (route_) route_->Write(out.data() + HLMsg);
    if (!body_.empty()) std::memcpy(out.data() + head, body_.data(), body_.size());
    return out;
  }

  h.Flag |= MSG_HEADER_FLAG_PACKET;
  if (splitGuid_.IsZero()) {
    if (auto id = GenerateUUID()) splitGuid_ = *id;
    if (splitGuid_.IsZero()) splitGuid_.bytes[15] = 1;  // never the "no reassembly" id
  }
  MessageSubEndHeader trailer;
  trailer.GUID = splitGuid_;
  trailer.MessageSize = static_cast<std::uint32_t>(body_.size() + h.Offset);
  trailer.RealSize = *realSize_;
  // Rounds up: 12001 bytes make three chunks of 6000, 6000 and 1.
  const std::size_t chunks = body_.empty() ? 1 : (body_.size() + SubPacketSize - 1) / SubPacketSize;
  Bytes out;
  out.reserve(body_.size() + chunks * (head + HLMsgSubend));
  for (std::size_t i = 0; i < chunks; ++i) {
    std::size_t from = i * SubPacketSize;
    std::size_t n = std::min(SubPacketSize, body_.size() - from);
    MsgHeader fh = h;
    // Each frame's Len covers its own chunk and trailer: 6000 + 8 + 28 = 6036 for a full one
    // without a route.
    fh.Len = static_cast<std::uint16_t>(n + h.Offset + HLMsgSubend);
    trailer.Index = static_cast<std::uint32_t>(i);
    std::size_t at = out.size();
    out.resize(at + head + n + HLMsgSubend);
    fh.Write(out.data() + at);
    if (route_) route_->Write(out.data() + at + HLMsg);
    if (n) std::memcpy(out.data() + at + head, body_.data() + from, n);
    trailer.Write(out.data() + at + head + n);
  }
  return out;
}

}  // namespace gprotocol
