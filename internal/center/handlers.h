// Packet handlers of the upstream links: the register reply, the server notices and
// the operator command. They take messages from the center and parent links only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gprotocol/header.h"
#include "gprotocol/message.h"
#include "gprotocol/socket.h"

namespace center {

// Enters 0x5002 in the route-message set and the handlers of 0x7001, 0x7009, 0x7006,
// 0x7007 and 0x5002 in the dispatch table (upstream links only). Called once at
// initialisation, before any link exists.
void RegisterHandlers();

boost::asio::awaitable<void> registerReply(gprotocol::SocketPtr so, gprotocol::Message msg);
boost::asio::awaitable<void> handshakeNotify(gprotocol::SocketPtr so, gprotocol::Message msg);
boost::asio::awaitable<void> joinPlatform(gprotocol::SocketPtr so, gprotocol::Message msg);
boost::asio::awaitable<void> leavePlatform(gprotocol::SocketPtr so, gprotocol::Message msg);
boost::asio::awaitable<void> command(gprotocol::SocketPtr so, gprotocol::Message msg);

// The notices without the socket: what 0x7009, 0x7006 and 0x7007 do with a body.
void HandshakeNotify(std::span<const std::uint8_t> body);
void JoinPlatform(std::span<const std::uint8_t> body);
void LeavePlatform(std::span<const std::uint8_t> body);

// What an operator command did: whether it is answered, and with what.
struct CommandOutcome {
  bool reply = false;
  std::uint16_t id = 0;
  std::string text;  // as built; the answer lower-cases it
};
// Reads and carries out the body of a 0x5002.
CommandOutcome ExecuteCommand(std::span<const std::uint8_t> body);

inline constexpr std::size_t kCommandReplyUnits = 256;
// The 0x500E answer: `text` lower-cased and cut to 256 UTF-16 units, the command's
// route with FromServer and ToServer exchanged.
gprotocol::Message NewCommandReply(std::uint16_t id, std::string_view text,
                                   const std::optional<gprotocol::MsgBaseRoute>& route);
// Lower case of a UTF-8 text (Unicode simple case mapping where the C library knows it).
std::string LowerText(std::string_view text);

}  // namespace center
