// The frame decoder: cuts messages out of a connection's receive buffer, reassembles
// split messages and reads base64 text frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "gprotocol/bytes.h"
#include "gprotocol/message.h"
#include "gprotocol/reassembly.h"

namespace gprotocol {

// Per-connection state of the decoder; only the connection's read loop touches it.
struct DecodeState {
  std::uint8_t dataType = WBDT_NONE;
  ReassemblyBuffer msgBuf;  // what has arrived of the split message being received
  std::size_t msgSize = 0;  // the body size its trailer declares
  std::size_t offset = 0;   // chunk bytes received for it (may pass msgSize)
  UUID lastGuid;            // GUID of that split message
  bool open = false;        // a reassembly is open
};

struct DecodeResult {
  std::size_t consumed = 0;        // bytes taken from the front of the buffer
  std::optional<Message> message;  // none: more bytes needed, or the frame was dropped
};

// Decodes at most one frame from the front of `buf`. Call again on the rest while a call
// yields a message or consumes bytes. A malformed frame throws ProtocolError, a split
// message past the reassembly budget ReassemblyOverBudget: the connection must end.
DecodeResult Decode(DecodeState& so, std::span<const std::uint8_t> buf);

// Decodes every whole frame at the front of `buf`, handing each message to `fn`; returns
// the bytes consumed (the caller keeps the rest). Throws as Decode does.
template <class Fn>
std::size_t DecodeEach(DecodeState& so, std::span<const std::uint8_t> buf, Fn&& fn) {
  std::size_t pos = 0;
  for (;;) {
    DecodeResult r = Decode(so, buf.subspan(pos));
    pos += r.consumed;
    if (r.message) fn(std::move(*r.message));
    if (!r.message && r.consumed == 0) return pos;
  }
}

// Longest base64 text taken on the text path: the padded base64 of MaxPacketSize bytes.
inline constexpr std::size_t kMaxBase64Text = (MaxPacketSize + 2) / 3 * 4;

// Standard padded base64; none on any error.
std::optional<Bytes> DecodeBase64(std::span<const std::uint8_t> text);
std::string EncodeBase64(std::span<const std::uint8_t> data);

}  // namespace gprotocol
