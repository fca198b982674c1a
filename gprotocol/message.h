// A packet-protocol message and its encoder; the decoder is in codec.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "gprotocol/bytes.h"
#include "gprotocol/header.h"
#include "gprotocol/uuid.h"

namespace gprotocol {

class Message {
 public:
  Message() = default;
  Message(MsgHeader header, std::optional<MsgBaseRoute> route, Bytes body)
      : header_(header), route_(route), body_(std::move(body)) {}

  bool HasHeader() const { return header_.has_value(); }
  // The header; a message without one gets the default header first.
  MsgHeader& GetHeader();
  const MsgHeader& GetHeader() const;
  std::uint16_t GetMessageID() const { return header_ ? header_->MessageID : 0; }
  void SetMessageID(std::uint16_t id) { GetHeader().MessageID = id; }

  const std::optional<MsgBaseRoute>& GetRoute() const { return route_; }
  std::optional<MsgBaseRoute>& GetRoute() { return route_; }
  void SetRoute(const MsgBaseRoute& route) { route_ = route; }

  const Bytes& GetBody() const { return body_; }
  Bytes& GetBody() { return body_; }
  void SetBody(std::span<const std::uint8_t> body) {
    body_.assign(body.begin(), body.end());
    realSize_.reset();
  }
  void SetBody(Bytes&& body) {
    body_ = std::move(body);
    realSize_.reset();
  }

  // The wire bytes: one frame, or a run of split frames when the body plus Offset is
  // above MaxPacketSize. The first call packs the body in place (the header then carries
  // MSG_HEADER_FLAG_FILLED, the final mask and the lengths); calling again gives the same
  // bytes.
  Bytes Encode();

 private:
  std::optional<MsgHeader> header_;
  std::optional<MsgBaseRoute> route_;
  Bytes body_;
  // Set by the first Encode so that a second one repeats it exactly.
  std::optional<std::uint32_t> realSize_;
  UUID splitGuid_;
};

Message NewMessage(std::uint16_t msgID = 0);

// The process-wide set of ids whose frames always carry a route section. Filled at
// initialisation only; read without a lock afterwards.
void RegisterRouteMsg(std::uint16_t msgId);
bool IsRouteMsg(std::uint16_t msgId);

}  // namespace gprotocol
