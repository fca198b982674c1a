/*
 * Turns channel outcomes into plain values: Done uses the closing of its channel as the signal,
 * and MessageQueue reports full, closed or empty as false or none.
 */
#include "gprotocol/channels.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gprotocol {

namespace asio = boost::asio;

void Done::Close() {
  // The flag is set before the channel closes, and the exchange lets just the first caller close
  // it.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  ch_.close();
}

asio::awaitable<void> Done::Wait() {
  if (IsClosed()) co_return;
  // Nothing is ever sent: the receive ends when the channel is closed.
  co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
}

bool MessageQueue::TrySend(Message msg) {
  return ch_.try_send(boost::system::error_code{}, std::move(msg));
}

asio::awaitable<std::optional<Message>> MessageQueue::Receive() {
  auto [ec, msg] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(msg);
}

std::optional<Message> MessageQueue::TryReceive() {
  std::optional<Message> out;
  // The handler runs before try_receive returns, or not at all when nothing waits.
  ch_.try_receive([&](boost::system::error_code ec, Message m) {
    if (!ec) out = std::move(m);
  });
  return out;
}

}  // namespace gprotocol
