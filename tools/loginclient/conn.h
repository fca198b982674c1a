// A game client's packet-protocol connection to the login server, over TCP or WebSocket.
//
// Threads: a Conn is used by one coroutine at a time, on the executor it was opened with
// (a loop of one thread, or a strand); Close may be called from that executor only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "gprotocol/message.h"
#include "internal/pkg/runtime/error.h"

namespace loginclient {

struct Target {
  enum class Kind { Tcp, Ws };
  Kind kind = Kind::Tcp;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/";     // WebSocket only
  std::uint8_t dataType = 0;  // WebSocket only: 2 sends the frames as base64 text
  // "tcp 127.0.0.1:8010" or "ws 127.0.0.1:8011/ (datatype 2)".
  std::string String() const;
};

class Conn {
 public:
  Conn();
  virtual ~Conn();

  // Connects (and does the WebSocket handshake) within `limit`.
  static boost::asio::awaitable<runtime::Result<std::unique_ptr<Conn>>> Open(
      boost::asio::any_io_executor ex, Target target, std::chrono::milliseconds limit);

  // Encodes and writes one message (packed as its header says).
  boost::asio::awaitable<runtime::Status> Send(gprotocol::Message msg);
  // Writes frames as they are (base64 text on a datatype 2 WebSocket).
  virtual boost::asio::awaitable<runtime::Status> SendBytes(gprotocol::Bytes wire) = 0;
  // The next message from the server.
  virtual boost::asio::awaitable<runtime::Result<gprotocol::Message>> Receive() = 0;
  virtual void Close() = 0;

  // Sends `request` and gives the first message whose id is `reply` or `other`; other
  // messages are skipped. Past `limit` the connection is closed and the call fails.
  boost::asio::awaitable<runtime::Result<gprotocol::Message>> Call(gprotocol::Message request,
                                                                   std::uint16_t reply,
                                                                   std::uint16_t other,
                                                                   std::chrono::milliseconds limit);
  // The same with the request already encoded.
  boost::asio::awaitable<runtime::Result<gprotocol::Message>> Call(gprotocol::Bytes wire,
                                                                   std::uint16_t reply,
                                                                   std::uint16_t other,
                                                                   std::chrono::milliseconds limit);

 private:
  struct Watch;
  // One timer per connection for the limit of every call, moved on only when it fires.
  std::shared_ptr<Watch> watch_;
};

}  // namespace loginclient
