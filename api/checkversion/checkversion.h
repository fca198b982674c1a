// Check version: the first request of a client connection. Message 0 (a fixed
// application) and message 19 (application, channel, device code and login host) fill the
// connection's NodeContext; both are answered with message 1.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "gprotocol/bytes.h"
#include "gprotocol/message.h"
#include "gprotocol/socket.h"
#include "gprotocol/uuid.h"

namespace api::checkversion {

// Application and channel of a message-0 client.
inline constexpr std::uint32_t kV1AppID = 1002;
inline constexpr std::uint32_t kV1ChannelID = 200;

// Result codes of message 1.
inline constexpr std::uint8_t kAccepted = 0;
inline constexpr std::uint8_t kRefused = 2;

// Message 1 body (17 bytes).
struct MsgCheckVersionReply {
  std::uint8_t Result = kRefused;
  gprotocol::UUID GUID;

  static constexpr std::size_t kSize = 17;
  gprotocol::Bytes Encode() const;
};

// The fixed part of a message-19 body; the device code starts at `DeviceCodeOffset`.
struct MsgCheckVersion {
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::size_t DeviceCodeOffset = 18;
};
inline constexpr std::size_t kV2FixedSize = 18;
inline constexpr std::size_t kV2HostOffset = 60;

// Reads the first 18 bytes; the caller guarantees that many.
MsgCheckVersion DecodeMsgCheckVersion(std::span<const std::uint8_t> body);

// Handler of message 0; always answers message 1 and closes the connection after a refusal.
boost::asio::awaitable<void> CheckVersion1(gprotocol::SocketPtr so, gprotocol::Message msg);
// Handler of message 19; always answers message 1, the connection stays open.
boost::asio::awaitable<void> CheckVersion2(gprotocol::SocketPtr so, gprotocol::Message msg);

// Enters both handlers in the dispatch table (client connections only). Called once by
// start-up before any listener opens.
void Register();

}  // namespace api::checkversion
