/*
 * Awaits Receive and then the handler in one coroutine, so messages of a subscription are handled
 * one at a time, in the order received, until it is closed.
 */
#include "internal/env/subscriber.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace env {

namespace asio = boost::asio;

asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace {

// One receive and its handling; false when the subscription is closed.
asio::awaitable<bool> Once(const std::shared_ptr<redis::PubSub>& sub,
                           const std::function<void(const std::string&)>& onError,
                           const MessageHandler& onMessage, std::chrono::milliseconds pause) {
  auto m = co_await sub->Receive();
  if (m) {
    co_await onMessage(std::move(*m));
    co_return true;
  }
  // Checked before onError, so a receive that fails because of a close is not reported as an
  // error.
  if (sub->Closed()) co_return false;
  onError(m.error().message());
  co_await Sleep(pause);
  // A close during the pause ends the loop here, before another receive.
  co_return !sub->Closed();
}

}  // namespace

// Parameters taken by value live in the coroutine frame, so Once can borrow them by reference.
asio::awaitable<void> RunSubscriber(std::shared_ptr<redis::PubSub> sub,
                                    std::function<void(const std::string&)> onError,
                                    MessageHandler onMessage, std::chrono::milliseconds pause) {
  for (;;) {
    bool more = co_await Once(sub, onError, onMessage, pause);
    if (!more) break;
  }
}

}  // namespace env
