/*
 * Reacts to events on the upstream links: it drops heartbeats, sends one when a read times out and
 * ends the process after a link closes. A close copies the current pause and terminate functions
 * and spawns a task that waits, checks whether the end is still armed and then terminates. The
 * functions are guarded by a mutex, and the armed flag is atomic, so shutdown can clear it without
 * that lock.
 */
#include "internal/center/hooks.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "gprotocol/transport.h"
#include "internal/center/center.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"

namespace center {

namespace asio = boost::asio;

namespace {

std::chrono::milliseconds DefaultPause() {
  // One generator per thread, so concurrent closes need no lock. The result is 2, 3 or 4 whole
  // seconds.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::chrono::seconds(2 + std::uniform_int_distribution<int>(0, 2)(gen));
}

[[noreturn]] void DefaultTerminate(int status) {
  // _Exit flushes neither the log nor the C streams, so both are flushed first.
  logging::Sync();
  std::fflush(nullptr);
  // No static destructors: other threads still run handlers that read process state.
  std::_Exit(status);
}

struct EndState {
  std::mutex mu;
  LinkEnd end{DefaultPause, DefaultTerminate};
  std::atomic<bool> armed{true};
};

EndState& End() {
  static auto* st = new EndState();
  return *st;
}

// Returns a copy, so the callbacks run without the mutex held and a later SetLinkEnd does not
// alter an end already under way.
LinkEnd CurrentEnd() {
  std::lock_guard lock(End().mu);
  return End().end;
}

asio::awaitable<void> EndLater(LinkEnd end) {
  asio::steady_timer timer(co_await asio::this_coro::executor, end.pause());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Checked after the pause, not before it, so a shutdown that begins during the wait still
  // prevents the termination.
  if (!End().armed.load(std::memory_order_acquire)) {
    logging::Info("upstream link closed during shutdown");
    co_return;
  }
  end.terminate(255);
}

}  // namespace

void SetLinkEnd(LinkEnd end) {
  std::lock_guard lock(End().mu);
  End().end.pause = end.pause ? std::move(end.pause) : DefaultPause;
  End().end.terminate = end.terminate ? std::move(end.terminate) : DefaultTerminate;
  End().armed.store(true, std::memory_order_release);
}

void DisarmLinkEnd() { End().armed.store(false, std::memory_order_release); }

bool UpstreamFilter::OnMessage(const gprotocol::SocketPtr& so, gprotocol::Message& msg) {
  return msg.GetMessageID() == gprotocol::MsgIDKeepAlive;
}

bool UpstreamFilter::OnRecv(const gprotocol::SocketPtr& so, std::span<const std::uint8_t> data) {
  return false;
}

void UpstreamNotify::OnClose(const gprotocol::SocketPtr& so) {
  auto err = so->GetLastError();
  logging::SErrorf("[{}] close socket: {}, error: {}", so->GetGuid().Int(),
                   so->GetConn().RemoteEndpoint(), err ? err->message() : std::string("<nil>"));
  // The pause runs in a task of its own, so OnClose returns without waiting for it.
  runtime::Spawn(so->GetExecutor(), EndLater(CurrentEnd()), "link end");
}

void UpstreamNotify::OnReadTimeOut(const gprotocol::SocketPtr& so) {
  gprotocol::Message hb = gprotocol::NewMessage(gprotocol::MsgIDKeepAlive);
  hb.SetBody(gprotocol::NewMsgHeart(1).ToBytes());
  // A failed send is logged and nothing more; the link is not closed here.
  if (auto st = so->Send(std::move(hb)); !st) {
    if (isCenter_) {
      logging::SErrorf("[{}] send heartbeat to center error: {}", so->GetGuid().Int(),
                       st.error().message());
    } else {
      logging::SErrorf("[{}] send heartbeat to parent error: {}", so->GetGuid().Int(),
                       st.error().message());
    }
  }
}

}  // namespace center
