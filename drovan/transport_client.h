// The byte stream of one connection and its two tasks: the sending task drains
// the send queue into the transporter; the receiving task runs the receive handler
// until it returns. Both run on the connection's strand, as does closing the
// transporter. The state flag is atomic: 0 active, 1 closing, 2 closed.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "drovan/error.h"
#include "drovan/transport/transporter.h"

namespace drovan {

class TransportClient : public std::enable_shared_from_this<TransportClient> {
 public:
  using Clock = std::chrono::steady_clock;
  using ReceiveFunc = std::function<boost::asio::awaitable<Error>(transport::Transporter&)>;
  using OnClosedFunc = std::function<void(const Error&)>;

  // Dials address with the "socket" transporter; the dial error is returned unchanged.
  static boost::asio::awaitable<Result<std::shared_ptr<TransportClient>>> Dial(
      boost::asio::any_io_executor ex, std::string_view network, std::string_view address,
      std::size_t queueCapacity, Clock::duration dialTimeout);

  void SetReceiveHandler(ReceiveFunc f) { receiveHandler_ = std::move(f); }
  void SetOnClosed(OnClosedFunc f) { onClosed_ = std::move(f); }
  // Starts the sending and the receiving task.
  void Run();

  // Queues one frame, waiting while the queue is full but not past deadline
  // ("client request timeout"); a connection that ended gives "connection is closed".
  boost::asio::awaitable<Status> Send(std::string&& buffer,
                                      std::optional<Clock::time_point> deadline);

  // "connection is closed" when already closing or closed; otherwise closing, and the
  // transporter is closed (the blocked read fails and the tasks end).
  Status Close();
  bool IsActive() const { return status_.load() == kActive; }
  // Closing or closed.
  bool IsClosed() const { return status_.load() != kActive; }

  std::string RemoteAddr() const { return remoteAddr_; }
  std::string LocalAddr() const { return localAddr_; }
  const boost::asio::any_io_executor& executor() const { return strand_; }

 private:
  using Buffer = std::shared_ptr<const std::string>;
  using SendQueue =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Buffer)>;
  static constexpr int kActive = 0, kClosing = 1, kClosed = 2;

  TransportClient(boost::asio::any_io_executor strand, std::size_t queueCapacity);
  boost::asio::awaitable<void> SendLoop();
  boost::asio::awaitable<void> RecvLoop();

  boost::asio::any_io_executor strand_;
  std::unique_ptr<transport::Transporter> tr_;
  SendQueue sending_;
  std::optional<Error> closingErr_;  // set by the receiving task (strand)
  std::atomic<int> status_{kActive};
  ReceiveFunc receiveHandler_;
  OnClosedFunc onClosed_;
  std::string remoteAddr_;
  std::string localAddr_;
};

}  // namespace drovan
