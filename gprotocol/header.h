// Wire records of the frame: header, route section, split trailer, heartbeat body.
#pragma once

#include <cstdint>

#include "gprotocol/bytes.h"
#include "gprotocol/uuid.h"

namespace gprotocol {

inline constexpr std::size_t HLMsg = 8;
inline constexpr std::size_t HLMsgRoute = 24;
inline constexpr std::size_t HLMsgSubend = 28;
inline constexpr std::size_t MaxPacketSize = 8192;
inline constexpr std::size_t SubPacketSize = 6000;
inline constexpr std::size_t ReadBufSize = 1024;
inline constexpr std::uint16_t MsgIDKeepAlive = 0xFFFF;

inline constexpr std::uint8_t WBDT_NONE = 0;
inline constexpr std::uint8_t WBDT_ZLIB = 1;
inline constexpr std::uint8_t WBDT_BASE64 = 2;

inline constexpr std::uint8_t MSG_HEADER_FLAG_PACKET = 0x01;
inline constexpr std::uint8_t MSG_HEADER_FLAG_MASK = 0x02;
inline constexpr std::uint8_t MSG_HEADER_FLAG_ENCODE = 0x04;
inline constexpr std::uint8_t MSG_HEADER_FLAG_COMPRESS = 0x08;
inline constexpr std::uint8_t MSG_HEADER_FLAG_ROUTE = 0x10;
inline constexpr std::uint8_t MSG_HEADER_FLAG_DELAYSEND = 0x20;
inline constexpr std::uint8_t MSG_HEADER_FLAG_FILLED = 0x40;
inline constexpr std::uint8_t MSG_HEADER_FLAG_OFFSET = 0x80;

struct MsgHeader {
  std::uint16_t Len = 0;
  std::uint16_t MessageID = 0;
  std::uint8_t Mask = 0;
  std::uint8_t Flag = 0;
  std::uint8_t RouteCount = 0;
  std::uint8_t Offset = 0;

  void Write(std::uint8_t* out) const;
  static MsgHeader Read(const std::uint8_t* in);
  friend bool operator==(const MsgHeader&, const MsgHeader&) = default;
};

struct MsgBaseRoute {
  UUID GUID;
  std::uint16_t FromServer = 0;
  std::uint16_t ToServer = 0;
  std::uint16_t ServerType = 0;
  std::uint16_t Reserved = 0;

  // Exchanges FromServer and ToServer (to answer a routed message).
  void Swap();
  void Write(std::uint8_t* out) const;
  static MsgBaseRoute Read(const std::uint8_t* in);
  friend bool operator==(const MsgBaseRoute&, const MsgBaseRoute&) = default;
};

struct MessageSubEndHeader {
  UUID GUID;
  std::uint32_t MessageSize = 0;
  std::uint32_t RealSize = 0;
  std::uint32_t Index = 0;

  void Write(std::uint8_t* out) const;
  static MessageSubEndHeader Read(const std::uint8_t* in);
};

// Body of the heartbeat: TimeStamp, and DelayTime only when it is not 0.
struct MsgHeart {
  std::uint32_t TimeStamp = 0;
  std::uint32_t DelayTime = 0;
  Bytes ToBytes() const;
};

// TimeStamp = now (Unix seconds); with lastTimStamp, DelayTime = now in milliseconds
// minus 1000 * lastTimStamp, kept to 32 bits.
MsgHeart NewMsgHeart();
MsgHeart NewMsgHeart(std::int64_t lastTimStamp);

// Len 8, Offset 8, Flag 14 (mask, substitute, compress).
MsgHeader NewMessageDefaultHeader(std::uint16_t msgID = 0);

}  // namespace gprotocol
