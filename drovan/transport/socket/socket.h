// The "socket" transporter: a plain TCP stream, and its listening side.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "drovan/transport/transporter.h"

namespace drovan::transport::socket {

class Socket : public Transporter {
 public:
  // An unconnected socket whose operations complete on ex.
  explicit Socket(boost::asio::any_io_executor ex);
  ~Socket() override;

  void Close() override;
  boost::asio::awaitable<Status> Dial(std::string_view network, std::string_view address,
                                      std::chrono::steady_clock::duration timeout) override;
  std::string LocalAddr() const override;
  boost::asio::awaitable<Status> ReadFull(std::span<char> buf) override;
  std::string RemoteAddr() const override;
  boost::asio::awaitable<Status> Write(std::string_view data) override;

  struct Impl;
  explicit Socket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class ServerSocket {
 public:
  explicit ServerSocket(boost::asio::any_io_executor ex);
  ~ServerSocket();

  // Listens on address ("127.0.0.1:0" picks a free port).
  Status Listen(std::string network, std::string address);
  // The next connection; its operations complete on ex.
  boost::asio::awaitable<Result<std::unique_ptr<Socket>>> Accept(boost::asio::any_io_executor ex);
  void Close();
  // The bound address ("127.0.0.1:40123").
  std::string Addr() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovan::transport::socket
