#include "gprotocol/dispatch.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <memory>
#include <unordered_map>

#include "gprotocol/transport.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"

namespace gprotocol {

namespace asio = boost::asio;

namespace {

struct Entry {
  std::shared_ptr<const Handler> fn;
  KindMask kinds = 0;
};

std::unordered_map<std::uint16_t, Entry>& Table() {
  static auto* table = new std::unordered_map<std::uint16_t, Entry>();
  return *table;
}

// A handler under its fault guard: a fault is printed and the connection stays.
asio::awaitable<void> Guarded(std::shared_ptr<const Handler> fn, SocketPtr so, Message msg) {
  try {
    co_await (*fn)(std::move(so), std::move(msg));
  } catch (const std::exception& e) {
    logging::Plain(stderr, fmt::format("panic: {}\r\n{}", e.what(), runtime::StackTrace()));
  } catch (...) {
    logging::Plain(stderr, fmt::format("panic: {}\r\n{}", "unknown fault", runtime::StackTrace()));
  }
}

std::atomic<std::uint64_t> gDroppedByKind{0};

// At most one line a second for messages refused by kind, however many arrive.
void WarnWrongKind(const SocketPtr& so, std::uint16_t id) {
  gDroppedByKind.fetch_add(1, std::memory_order_relaxed);
  static std::atomic<std::int64_t> lastSecond{0};
  static std::atomic<std::uint64_t> suppressed{0};
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  std::int64_t last = lastSecond.load(std::memory_order_relaxed);
  if (last == now || !lastSecond.compare_exchange_strong(last, now)) {
    suppressed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  logging::Warn("message not taken on this kind of connection",
                {{"msgid", id},
                 {"kind", static_cast<unsigned>(so->GetKind())},
                 {"rid", so->GetGuid().Int()},
                 {"guid", so->GetGuid().String()},
                 {"suppressed", suppressed.exchange(0)}});
}

}  // namespace

void RegHandler(std::uint16_t id, Handler fn, KindMask kinds) {
  Table()[id] = Entry{std::make_shared<const Handler>(std::move(fn)), kinds};
}

std::uint64_t DroppedByKindCount() { return gDroppedByKind.load(std::memory_order_relaxed); }

void Dispatch(const SocketPtr& so, Message msg) {
  const std::uint16_t id = msg.GetMessageID();
  auto it = Table().find(id);
  if (it == Table().end() || !it->second.fn || !*it->second.fn) {
    logging::Plain(stderr, fmt::format("routerHandler : message[id:{}] not found", id));
    return;
  }
  const Entry& e = it->second;
  if (!(e.kinds & MaskOf(so->GetKind()))) {
    WarnWrongKind(so, id);
    return;
  }
  if (so->GetKind() == Kind::Client) {
    // Each message in a task of its own on the connection's strand: it starts at once and
    // the read loop goes on as soon as it waits; the tasks of one connection interleave
    // at their waits and never block each other.
    asio::co_spawn(so->GetExecutor(), Guarded(e.fn, so, std::move(msg)),
                   runtime::TaskGuard{"handler"});
    return;
  }
  // Links: one after the other in arrival order.
  so->DispatchOrdered(
      [fn = e.fn, so, m = std::move(msg)]() mutable { return Guarded(fn, so, std::move(m)); });
}

}  // namespace gprotocol
