/*
 * Cuts a connection's received bytes into messages and converts base64 both ways. Decode picks the
 * text or the binary path by the connection's data type. A result pairs the input bytes consumed
 * with a message if one is complete; an empty result leaves the input for a later call with more
 * bytes. Split messages gather in DecodeState between calls, so the binary frames of one
 * connection must be decoded in order with the same state.
 */
#include "gprotocol/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "gprotocol/pack.h"

namespace gprotocol {

namespace {

bool IsRouted(const MsgHeader& h) {
  return (h.Flag & MSG_HEADER_FLAG_OFFSET) || h.Offset > HLMsg || IsRouteMsg(h.MessageID);
}

// A whole frame's message; none when its body does not unpack.
std::optional<Message> WholeFrame(MsgHeader h, std::span<const std::uint8_t> frame, bool routed) {
  const std::size_t head = routed ? HLMsg + HLMsgRoute : HLMsg;
  // Checked before the route and the body are read, as both rely on the frame reaching past its
  // head.
  if (h.Len < head) {
    throw ProtocolError(fmt::format("frame length {} below its offset {}", h.Len, head));
  }
  std::optional<MsgBaseRoute> route;
  if (routed) {
    route = MsgBaseRoute::Read(frame.data() + HLMsg);
    // The flag or the message ID alone can mark a frame as routed, so Offset is set to where the
    // body starts.
    h.Offset = static_cast<std::uint8_t>(head);
  }
  Bytes body(frame.begin() + head, frame.begin() + h.Len);
  auto plain = UnpackBody(h, std::move(body));
  if (!plain) return std::nullopt;
  return Message(h, route, std::move(*plain));
}

// Adds one piece of a message spread over several frames. The piece with index 0 opens the
// gathering, later ones are joined in arrival order, and the header and route come from the frame
// that completes the body.
DecodeResult SplitFrame(DecodeState& so, MsgHeader h, std::span<const std::uint8_t> frame,
                        bool routed) {
  const std::size_t head = routed ? HLMsg + HLMsgRoute : HLMsg;
  const std::size_t len = h.Len;
  if (len < head + HLMsgSubend) {
    throw ProtocolError(fmt::format("split frame length {} below {}", len, head + HLMsgSubend));
  }
  auto trailer = MessageSubEndHeader::Read(frame.data() + len - HLMsgSubend);
  if (trailer.MessageSize == 0 || trailer.RealSize == 0) return {len, std::nullopt};
  if (trailer.MessageSize < head) {
    throw ProtocolError(
        fmt::format("split message size {} below its offset {}", trailer.MessageSize, head));
  }
  if (trailer.Index == 0) {
    // MessageSize counts the head once plus the whole body, so taking off the head leaves the body
    // bytes to expect.
    std::size_t size = trailer.MessageSize - head;
    if (size > kMaxBodySize) {
      throw ProtocolError(fmt::format("split message of {} bytes above {}", size, kMaxBodySize));
    }
    // A new first piece discards whatever an unfinished message had gathered.
    so.msgBuf.Reset();
    so.msgSize = size;
    so.offset = 0;
    so.lastGuid = trailer.GUID;
    so.open = true;
  } else if (!so.open || trailer.GUID != so.lastGuid) {
    // A piece with no open message, or with another GUID, is consumed and dropped; a gathering
    // under way is untouched.
    return {len, std::nullopt};
  }
  std::span<const std::uint8_t> chunk = frame.subspan(head, len - head - HLMsgSubend);
  so.msgBuf.Append(chunk, so.msgSize);
  so.offset += chunk.size();
  // For a body of 1000 bytes, a first chunk of 600 returns here without a message, and a further
  // 400 go on to build it.
  if (so.offset < so.msgSize) return {len, std::nullopt};

  h.Len = static_cast<std::uint16_t>(trailer.MessageSize);
  std::optional<MsgBaseRoute> route;
  if (routed) {
    route = MsgBaseRoute::Read(frame.data() + HLMsg);
    h.Offset = static_cast<std::uint8_t>(head);
  }
  Bytes body = so.msgBuf.Take();
  // Cleared before unpacking, so a body that fails to unpack leaves no open message behind.
  so.msgSize = 0;
  so.offset = 0;
  so.open = false;
  auto plain = UnpackBody(h, std::move(body));
  if (!plain) return {len, std::nullopt};
  return {len, Message(h, route, std::move(*plain))};
}

DecodeResult DecodeBinary(DecodeState& so, std::span<const std::uint8_t> buf) {
  if (buf.size() < HLMsg) return {};
  MsgHeader h = MsgHeader::Read(buf.data());
  // Skips the bare header, since consuming zero bytes would keep the decoder at the same place.
  if (h.Len == 0) return {HLMsg, std::nullopt};
  const bool routed = IsRouted(h);
  if (routed && buf.size() < HLMsg + HLMsgRoute) return {};
  if (buf.size() < h.Len) return {};
  auto frame = buf.first(h.Len);
  if (h.Flag & MSG_HEADER_FLAG_PACKET) return SplitFrame(so, h, frame, routed);
  return {h.Len, WholeFrame(h, frame, routed)};
}

DecodeResult DecodeText(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return {};
  if (buf.size() > kMaxBase64Text) {
    throw ProtocolError(
        fmt::format("base64 text of {} bytes above {}", buf.size(), kMaxBase64Text));
  }
  // Counted in text bytes, not decoded ones; decoded bytes after the frame are dropped with the
  // text.
  const std::size_t all = buf.size();
  auto decoded = DecodeBase64(buf);
  if (!decoded || decoded->size() < HLMsg) return {all, std::nullopt};
  if (decoded->size() > MaxPacketSize) {
    throw ProtocolError(fmt::format("base64 text decodes to {} bytes", decoded->size()));
  }
  MsgHeader h = MsgHeader::Read(decoded->data());
  if (h.Len == 0) return {all, std::nullopt};
  // The decoded text cannot exceed MaxPacketSize, so waiting for more bytes could not satisfy such
  // a length.
  if (h.Len > MaxPacketSize) {
    throw ProtocolError(fmt::format("text frame length {} above {}", h.Len, MaxPacketSize));
  }
  const bool routed = IsRouted(h);
  if (routed && decoded->size() < HLMsg + HLMsgRoute) return {};
  if (decoded->size() < h.Len) return {};
  return {all, WholeFrame(h, std::span<const std::uint8_t>(*decoded).first(h.Len), routed)};
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

DecodeResult Decode(DecodeState& so, std::span<const std::uint8_t> buf) {
  if (so.dataType == WBDT_BASE64) return DecodeText(buf);
  return DecodeBinary(so, buf);
}

std::optional<Bytes> DecodeBase64(std::span<const std::uint8_t> text) {
  static const auto kValue = [] {
    std::array<int, 256> v;
    v.fill(-1);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
    return v;
  }();
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;
  int pad = 0;
  for (std::uint8_t c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    int v = kValue[c];
    if (v < 0) return std::nullopt;
    // Six bits per character: TWFu gives 19, 22, 5 and 46, which make 0x4D616E, the bytes of
    // "Man".
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  // A padded text is made of whole quads: 2 or 3 characters then as much padding.
  if (have == 0 && pad == 0) return out;
  if (have == 2 && pad == 2) {
    // Two characters carry 12 bits, the low 4 being filler: TQ== gives 1232, and 1232 >> 4 is 77,
    // the letter M.
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
    return out;
  }
  if (have == 3 && pad == 1) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
    return out;
  }
  return std::nullopt;
}

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Leftover bytes sit at the top of the 24 bits, so the same shifts apply and padding replaces
  // the characters without data.
  if (i + 1 == data.size()) {
    std::uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace gprotocol
