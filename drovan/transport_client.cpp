/*
 * Runs one TCP connection as two tasks on a shared strand: SendLoop writes queued buffers,
 * RecvLoop runs the receive handler. Dial connects, and Run then starts the tasks. An end on one
 * side reaches the other: a write failure closes the socket, which ends the read, and the end of
 * the read closes the queue, which wakes the sender. SendLoop reports the end through onClosed_.
 */
#include "drovan/transport_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drovan/transport/socket/socket.h"
#include "drovan/util/logger.h"
#include "internal/pkg/runtime/guard.h"

namespace drovan {

namespace asio = boost::asio;

namespace {
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
}

// sending_ is built from the member strand_, so strand_ must be declared before it in the class.
TransportClient::TransportClient(asio::any_io_executor strand, std::size_t queueCapacity)
    : strand_(std::move(strand)), sending_(strand_, queueCapacity) {}

asio::awaitable<Result<std::shared_ptr<TransportClient>>> TransportClient::Dial(
    asio::any_io_executor ex, std::string_view network, std::string_view address,
    std::size_t queueCapacity, Clock::duration dialTimeout) {
  asio::any_io_executor strand = asio::make_strand(ex);
  std::shared_ptr<TransportClient> tc(new TransportClient(strand, queueCapacity));
  auto sock = std::make_unique<transport::socket::Socket>(strand);
  // Nothing else touches the socket until Run, so the dial may run on the caller's task.
  auto dialed = co_await sock->Dial(network, address, dialTimeout);
  if (!dialed) co_return Fail(dialed.error());
  tc->remoteAddr_ = sock->RemoteAddr();
  tc->localAddr_ = sock->LocalAddr();
  tc->tr_ = std::move(sock);
  co_return tc;
}

// Each task holds a shared pointer, so the object lives until both loops have returned.
void TransportClient::Run() {
  auto self = shared_from_this();
  runtime::Spawn(
      strand_, [self]() -> asio::awaitable<void> { co_await self->SendLoop(); }, "drovan.sendLoop");
  runtime::Spawn(
      strand_, [self]() -> asio::awaitable<void> { co_await self->RecvLoop(); }, "drovan.recvLoop");
}

asio::awaitable<void> TransportClient::SendLoop() {
  Error err;
  for (;;) {
    auto [ec, buffer] = co_await sending_.async_receive(kToken);
    // Checked before ec: RecvLoop stores its error and then closes the queue, so the real cause
    // wins over the plain closed error. A buffer received at that point is dropped.
    if (closingErr_) {
      err = *closingErr_;
      break;
    }
    if (ec) {
      err = ConnClosedError();
      break;
    }
    if (auto s = co_await tr_->Write(*buffer); !s) {
      int expected = kActive;
      // A write failure ends the connection at once; a failure caused by our own
      // Close is not worth a line.
      if (status_.compare_exchange_strong(expected, kClosing)) {
        util::GetLogger()->Errorf(
            "drovan.TransportClient.sendLoop: failed to sending data: {}, remote address: {}",
            s.error().message(), remoteAddr_);
        tr_->Close();
      }
      err = s.error();
      break;
    }
  }
  // close() refuses later sends; cancel() wakes senders still waiting for room.
  sending_.close();
  sending_.cancel();
  if (onClosed_) onClosed_(err);
  // Dropped after its single call, to release whatever it captured.
  onClosed_ = nullptr;
}

asio::awaitable<void> TransportClient::RecvLoop() {
  Error err = ConnClosedError();
  if (receiveHandler_) {
    auto receive = receiveHandler_(*tr_);
    err = co_await std::move(receive);
  }
  // Read before the store below overwrites it, because it decides what an end of stream means: an
  // ordinary close if we were closing, otherwise a peer that left, reported as "unexpected EOF".
  bool wasClosing = status_.load() == kClosing;
  status_.store(kClosed);
  if (err.IsEof()) err = wasClosing ? ConnClosedError() : Error(std::string(kErrUnexpectedEof));
  closingErr_ = err;
  receiveHandler_ = nullptr;
  sending_.close();
  sending_.cancel();
}

// Success means queued, not yet written. Without a deadline it waits for room until the queue is
// closed.
asio::awaitable<Status> TransportClient::Send(std::string&& buffer,
                                              std::optional<Clock::time_point> deadline) {
  auto item = std::make_shared<const std::string>(std::move(buffer));
  if (!deadline) {
    auto [ec] = co_await sending_.async_send(boost::system::error_code{}, item, kToken);
    if (ec) co_return Fail(ConnClosedError());
    co_return Status{};
  }
  if (sending_.try_send(boost::system::error_code{}, item)) co_return Status{};
  // try_send fails for a full queue and for a closed one; only the full one is worth waiting for.
  if (!sending_.is_open()) co_return Fail(ConnClosedError());
  // A full queue: wait for room, raced against the deadline (the loser is cancelled).
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer expiry(co_await asio::this_coro::executor, *deadline);
  auto send = sending_.async_send(boost::system::error_code{}, item, kToken);
  auto expire = expiry.async_wait(kToken);
  auto which = co_await (std::move(send) || std::move(expire));
  // Index 1 is the timer, index 0 the send.
  if (which.index() == 1) co_return Fail(std::string(kErrClientRequestTimeout));
  if (auto [ec] = std::get<0>(which); ec) co_return Fail(ConnClosedError());
  co_return Status{};
}

// Only the caller that moves the status away from kActive succeeds. The socket belongs to the
// strand, so it is closed there, possibly after this has returned.
Status TransportClient::Close() {
  int expected = kActive;
  if (!status_.compare_exchange_strong(expected, kClosing)) return Fail(ConnClosedError());
  asio::dispatch(strand_, [self = shared_from_this()] { self->tr_->Close(); });
  return {};
}

}  // namespace drovan
