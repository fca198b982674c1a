// Cross-thread signals of a connection: Done (closed once, wakes every waiter) and the
// one-slot message mailbox of an awaited reply. Both are safe from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <optional>

#include "gprotocol/message.h"

namespace gprotocol {

class Done {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit Done(const boost::asio::any_io_executor& ex) : ch_(ex) {}

  // Idempotent; every present and future waiter wakes.
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Returns once Close has been called.
  boost::asio::awaitable<void> Wait();
  // For races with `||`: an async_receive on it completes (with an error) once closed.
  Channel& channel() { return ch_; }

 private:
  Channel ch_;
  std::atomic<bool> closed_{false};
};

class MessageQueue {
 public:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

  explicit MessageQueue(const boost::asio::any_io_executor& ex, std::size_t slots = 1)
      : ch_(ex, slots) {}

  // Never waits: false when the queue is full or closed.
  bool TrySend(Message msg);
  // The next message; none once the queue is closed.
  boost::asio::awaitable<std::optional<Message>> Receive();
  // Takes a waiting message without waiting.
  std::optional<Message> TryReceive();
  void Close() { ch_.close(); }
  Channel& channel() { return ch_; }

 private:
  Channel ch_;
};

}  // namespace gprotocol
