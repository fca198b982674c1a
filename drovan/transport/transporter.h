// The byte stream under one RPC connection. A transporter is driven from one
// strand: its owner never runs two reads or two writes at once, and closes it on
// that strand too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "drovan/error.h"

namespace drovan::transport {

class Transporter {
 public:
  virtual ~Transporter() = default;

  // Closes the stream; pending reads and writes fail. Nothing to do when never connected.
  virtual void Close() = 0;
  // Connects to address ("host:port") over network ("tcp"), giving up after timeout.
  virtual boost::asio::awaitable<Status> Dial(std::string_view network, std::string_view address,
                                              std::chrono::steady_clock::duration timeout) = 0;
  virtual std::string LocalAddr() const = 0;
  // Reads exactly buf.size() bytes. The stream ending before the first byte is
  // EofError(); ending inside is "unexpected EOF".
  virtual boost::asio::awaitable<Status> ReadFull(std::span<char> buf) = 0;
  virtual std::string RemoteAddr() const = 0;
  // Writes all of data.
  virtual boost::asio::awaitable<Status> Write(std::string_view data) = 0;
};

}  // namespace drovan::transport
