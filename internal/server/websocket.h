// An upgraded WebSocket connection of the HTTP server (RFC 6455, version 13): binary
// messages out, message payload bytes in. Beast stays inside websocket.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace server {

class WebSocketConn : public std::enable_shared_from_this<WebSocketConn> {
 public:
  struct Impl;
  explicit WebSocketConn(std::unique_ptr<Impl> impl);
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // The connection's strand: reads and writes complete there.
  boost::asio::any_io_executor GetExecutor() const;
  // Payload bytes of the incoming messages, at most `buf.size()` per call (a message may
  // take several calls; text and binary messages alike). At most one read at a time.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
      std::span<std::uint8_t> buf);
  // Appends the payload of the next whole message to `out` (at most the server's
  // read_message_max bytes).
  boost::asio::awaitable<boost::system::error_code> ReadMessage(std::vector<std::uint8_t>& out);
  // Sends `data` as one binary message. At most one write at a time.
  boost::asio::awaitable<boost::system::error_code> Write(std::span<const std::uint8_t> data);
  // Closes the TCP connection (from any thread, any number of times); pending reads and
  // writes then fail.
  void Close();
  bool IsClosed() const;
  // The TCP peer, "ip:port".
  const std::string& RemoteAddr() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
