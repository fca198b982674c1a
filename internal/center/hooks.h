// The connection hooks of the two links: heartbeats from upstream are dropped, a read
// deadline sends one heartbeat at once, and a closed link ends the process.
#pragma once

#include <chrono>
#include <memory>

#include "gprotocol/socket.h"

namespace center {

class UpstreamFilter : public gprotocol::Filter {
 public:
  explicit UpstreamFilter(bool isCenter) : isCenter_(isCenter) {}
  // True exactly for heartbeats (0xFFFF).
  bool OnMessage(const gprotocol::SocketPtr& so, gprotocol::Message& msg) override;
  bool OnRecv(const gprotocol::SocketPtr& so, std::span<const std::uint8_t> data) override;

 private:
  bool isCenter_;
};

class UpstreamNotify : public gprotocol::Notify {
 public:
  UpstreamNotify(std::chrono::seconds timeout, bool isCenter)
      : timeout_(timeout), isCenter_(isCenter) {}
  // Logs the close, then ends the process after the pause (unless disarmed).
  void OnClose(const gprotocol::SocketPtr& so) override;
  // Sends one heartbeat at once.
  void OnReadTimeOut(const gprotocol::SocketPtr& so) override;

 private:
  std::chrono::seconds timeout_;
  bool isCenter_;
};

}  // namespace center
