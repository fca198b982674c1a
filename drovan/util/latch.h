// A one-shot latch: waiters suspend until Release, then every one of them (and every
// later Wait) goes on at once. Release may come from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drovan::util {

class Latch {
 public:
  explicit Latch(const boost::asio::any_io_executor& ex) : ch_(ex, 1) {}

  // What was written before Release is seen by those that Wait returned to.
  void Release() {
    ready_.store(true, std::memory_order_release);
    ch_.close();  // never sent on: closing wakes every waiter
  }
  bool Ready() const { return ready_.load(std::memory_order_acquire); }
  boost::asio::awaitable<void> Wait() {
    if (Ready()) co_return;
    co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
  std::atomic<bool> ready_{false};
};

}  // namespace drovan::util
