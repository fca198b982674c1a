// The byte carrier under a Socket: a TCP stream or a WebSocket connection. Every call
// is made on the owning Socket's strand, one read and one write at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <span>
#include <string>

#include "gprotocol/bytes.h"

namespace gprotocol {

class Transport {
 public:
  virtual ~Transport() = default;

  virtual boost::asio::any_io_executor GetExecutor() = 0;
  // Appends what the next read brings to `buf`: at most ReadBufSize bytes of a stream
  // (or what SetReadSize set), or the payload of one whole message on a WebSocket.
  virtual boost::asio::awaitable<boost::system::error_code> Read(Bytes& buf) = 0;
  // The most a read of a stream takes at once (a WebSocket reads whole messages).
  virtual void SetReadSize(std::size_t /*most*/) {}
  // Writes every buffer in order: gathered on a stream, one binary message each on a
  // WebSocket.
  virtual boost::asio::awaitable<boost::system::error_code> Write(std::span<const Bytes> bufs) = 0;
  // Ends the connection at once; pending reads and writes complete with an error.
  virtual void Close() = 0;
  // Peer address without the port (an IPv4-mapped IPv6 peer as its IPv4 text), "" when
  // unknown; and the peer as "address:port".
  virtual std::string RemoteAddress() const = 0;
  virtual std::string RemoteEndpoint() const = 0;
  virtual bool IsWebsocket() const = 0;
};

}  // namespace gprotocol
