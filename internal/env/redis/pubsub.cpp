/*
 * Joins one subscribing connection to a coroutine that reads its messages. Receive repeats Step,
 * which takes a queued item, waits for a wake signal, or dials and subscribes when there is no
 * connection. The connection's callbacks run on its own strand and feed the queue through Push, so
 * queue, conn and gen are shared under mu. Each successful dial raises gen, and items carry the
 * number of the dial they came from, which lets Step discard leftovers of an earlier connection.
 */
#include "internal/env/redis/pubsub.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/env/redis/conn.h"
#include "internal/pkg/log/log.h"

namespace env::redis {

namespace asio = boost::asio;
using runtime::Fail;

namespace {
constexpr size_t kMaxQueued = 10000;
}

// Messages wait in `queue` (guarded by `mu`); `wake` holds at most one signal that
// something arrived, so a sender never blocks and a signal is never lost.
struct PubSub::Impl {
  struct Item {
    std::uint64_t gen = 0;
    bool failed = false;
    std::string error;
    Message msg;
  };

  Impl(asio::any_io_executor e, Conn::Target t) : ex(e), target(std::move(t)), wake(e, 1) {}

  void Push(Item item) {
    {
      std::lock_guard lock(mu);
      // A failure item skips the limit: if it were dropped, Step would go on waiting on a dead
      // connection.
      if (!item.failed && queue.size() >= kMaxQueued) {
        logging::Warn("redis subscription queue full, message dropped",
                      {{"channel", item.msg.channel}});
        return;
      }
      queue.push_back(std::move(item));
    }
    // This fails when a signal is already pending, which is enough, as the receiver looks at the
    // queue again after waking.
    wake.try_send(boost::system::error_code{});
  }

  asio::any_io_executor ex;
  Conn::Target target;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  std::mutex mu;
  std::deque<Item> queue;
  std::shared_ptr<Conn> conn;
  std::uint64_t gen = 0;
  std::atomic<bool> closed{false};
};

PubSub::PubSub(asio::any_io_executor ex, Target target, std::vector<std::string> channels)
    : channels_(std::move(channels)), impl_(std::make_shared<Impl>(ex, std::move(target))) {}

PubSub::~PubSub() { Close(); }

bool PubSub::Closed() const { return impl_->closed.load(); }

void PubSub::Close() {
  if (impl_->closed.exchange(true)) return;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(impl_->mu);
    conn = std::move(impl_->conn);
  }
  // Done outside mu, because onDrop leads to Push, which locks it.
  if (conn) conn->Close();
  impl_->wake.close();
}

asio::awaitable<runtime::Result<Message>> PubSub::Receive() {
  // Keeps the object alive while suspended, so the destructor cannot close impl_ under a waiting
  // receiver.
  auto self = shared_from_this();
  for (;;) {
    auto r = co_await Step(impl_, channels_);
    if (r) co_return std::move(*r);
  }
}

// One look at the queue, one dial or one wait; nullopt means look again.
asio::awaitable<std::optional<runtime::Result<Message>>> PubSub::Step(
    std::shared_ptr<Impl> impl, std::vector<std::string> channels) {
  if (impl->closed) co_return Fail("redis: client is closed");
  std::shared_ptr<Conn> conn;
  std::uint64_t gen = 0;
  std::optional<Impl::Item> item;
  {
    std::lock_guard lock(impl->mu);
    conn = impl->conn;
    gen = impl->gen;
    while (!impl->queue.empty() && !item) {
      if (impl->queue.front().gen == gen) item = std::move(impl->queue.front());
      impl->queue.pop_front();  // items of an earlier connection are stale
    }
  }
  if (item) {
    if (!item->failed) co_return std::move(item->msg);
    {
      std::lock_guard lock(impl->mu);
      // Close may already have taken the pointer, so it is cleared just when it still names this
      // connection.
      if (impl->conn == conn) impl->conn = nullptr;
    }
    if (conn) conn->Close();
    co_return Fail(item->error);
  }
  if (conn) {
    auto waited = co_await impl->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(waited)) co_return Fail("redis: client is closed");
    // The signal may stem from an item already taken, so the queue is looked at again.
    co_return std::nullopt;
  }
  auto dialed = co_await Conn::Dial(impl->ex, impl->target);
  if (!dialed) co_return Fail(dialed.error());
  conn = *dialed;
  {
    std::lock_guard lock(impl->mu);
    gen = ++impl->gen;
    impl->conn = conn;
  }
  // Close sets closed before it takes conn. If it ran before the store above, it found nothing to
  // close, and this check does it instead.
  if (impl->closed) {
    conn->Close();
    co_return Fail("redis: client is closed");
  }
  // The connection holds these callbacks and impl holds the connection, so a shared_ptr here would
  // form a cycle.
  std::weak_ptr<Impl> weak = impl;
  auto onMessage = [weak, gen](Message m) {
    if (auto i = weak.lock()) i->Push(Impl::Item{gen, false, {}, std::move(m)});
  };
  auto onDrop = [weak, gen](std::string error) {
    if (auto i = weak.lock()) i->Push(Impl::Item{gen, true, std::move(error), {}});
  };
  auto st = co_await conn->Subscribe(std::move(channels), onMessage, onDrop);
  if (!st) {
    {
      std::lock_guard lock(impl->mu);
      if (impl->conn == conn) impl->conn = nullptr;
    }
    conn->Close();
    co_return Fail(st.error());
  }
  co_return std::nullopt;
}

}  // namespace env::redis
