// The hooks of client connections (TCP and WebSocket): the Filter answers heartbeats
// itself, the Notify cleans up when a connection ends and closes silent ones.
#pragma once

#include <memory>
#include <span>

#include "gprotocol/socket.h"

namespace server {

class ClientFilter final : public gprotocol::Filter {
 public:
  // Heartbeats (0xFFFF) are echoed with the client's time stamp and consumed; a heartbeat
  // body under 4 bytes is a malformed frame (throws gprotocol::ProtocolError).
  bool OnMessage(const gprotocol::SocketPtr& so, gprotocol::Message& msg) override;
  bool OnRecv(const gprotocol::SocketPtr& so, std::span<const std::uint8_t> data) override {
    return false;
  }
};

class ClientNotify final : public gprotocol::Notify {
 public:
  // Removes the connection's reply channels and releases its NodeContext.
  void OnClose(const gprotocol::SocketPtr& so) override;
  // Closes the connection.
  void OnReadTimeOut(const gprotocol::SocketPtr& so) override;
};

// The one instance of each, shared by every client connection.
const std::shared_ptr<ClientFilter>& GetClientFilter();
const std::shared_ptr<ClientNotify>& GetClientNotify();

}  // namespace server
