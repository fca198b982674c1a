/*
 * Pairs requests with their replies when several exchanges may want the same reply id on one
 * connection. Waiters for one GUID and id share a slot and take turns in order of arrival:
 * NewReplyChannel joins, Acquire waits for the turn, the request is sent, Wait takes the message,
 * and Leave passes the turn on; Exchange runs this sequence. The receiving side calls
 * DeliverReply, which stores the message in the slot and wakes its holder. Where both locks are
 * needed, the registry's is taken before the slot's, and waiting coroutines hold neither while
 * suspended.
 */
#include "internal/server/reply_channel.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "gprotocol/channels.h"
#include "utils/ascii.h"

namespace server {

namespace asio = boost::asio;
using boost::system::error_code;
using WakeChannel = asio::experimental::concurrent_channel<void(error_code)>;

namespace detail {
// One exchange. Fields below `slot` are guarded by slot->mu.
struct WaiterState {
  gprotocol::UUID guid;
  std::uint16_t id = 0;
  std::string account;  // "" = not named
  std::shared_ptr<ReplySlot> slot;
  // Set once by Grant and not cleared on leaving, which is why WaitFor tests `left` as well.
  bool granted = false;
  bool left = false;
  // Null until the first Acquire or Wait creates it; a turn granted before that is seen through
  // `granted` instead.
  std::shared_ptr<WakeChannel> wake;
};
}  // namespace detail

using detail::WaiterState;

// One (GUID, reply id) entry.
class ReplySlot {
 public:
  explicit ReplySlot(std::uint16_t msgID) : id(msgID) {}

  // Constant, so Registry::Find may read it without the slot's mutex.
  const std::uint16_t id;
  std::mutex mu;  // guards everything below and the waiters' turn fields
  std::optional<gprotocol::Message> pending;
  bool answered = false;  // the turn's last reply was taken: a copy is refused, not kept
  // Plain pointers, here and in `queue`: a waiter has to go through Leave before its state is
  // freed.
  WaiterState* holder = nullptr;
  std::deque<WaiterState*> queue;
  // Holder plus queue: one holder with two waiters behind it makes 3. At 0 the entry leaves the
  // registry.
  int registered = 0;
  bool removed = false;
  // Start of the current turn, not of the entry; Grant overwrites it.
  ReplyClock::time_point created;

  // Under mu.
  void Grant(WaiterState* w) {
    holder = w;
    w->granted = true;
    pending.reset();  // whatever came before this turn belongs to an earlier exchange
    answered = false;
    created = ReplyClock::now();
    Wake(w);
  }
  // A failed try_send is harmless: the channel's one place is then already taken by a wake-up not
  // yet consumed, and the woken loop looks at the state again anyway.
  static void Wake(WaiterState* w) {
    if (w && w->wake) w->wake->try_send(error_code{});
  }
  ReplyChannel Copy(const std::shared_ptr<ReplySlot>& self) {
    std::lock_guard lk(mu);
    return ReplyChannel{created, id, self};
  }
};

namespace {

// An exchange that stopped waiting without its reply.
struct LateNote {
  std::uint16_t id = 0;
  std::string account;
  ReplyClock::time_point expires;
};

// Notes kept per GUID; older ones give way.
constexpr std::size_t kMaxLateNotes = 8;

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<gprotocol::UUID, std::vector<std::shared_ptr<ReplySlot>>, gprotocol::UUIDHash>
      entries;
  std::unordered_map<gprotocol::UUID, std::vector<LateNote>, gprotocol::UUIDHash> notes;

  // One registry per shard of GUIDs, so logins of different connections do not queue on
  // one lock. Every operation names its GUID.
  static Registry& For(const gprotocol::UUID& guid) {
    static constexpr int kShardBits = 6;
    static Registry* shards = new Registry[1 << kShardBits];  // outlives every connection
    // Fibonacci hashing: the top bits depend on every bit of the GUID's hash.
    std::uint64_t h = gprotocol::UUIDHash{}(guid)*0x9E3779B97F4A7C15ULL;
    // Keeps the top 6 of 64 bits, an index from 0 to 63.
    return shards[h >> (64 - kShardBits)];
  }
  // Under mu (exclusive). True when a reply for `account` is the late one of a noted
  // exchange and `slot`'s waiter asks for another account; the note is then used up.
  bool TakeLate(const gprotocol::UUID& guid, std::uint16_t id, std::string_view account,
                ReplySlot* slot) {
    auto it = notes.find(guid);
    if (it == notes.end()) return false;
    auto& list = it->second;
    const auto now = ReplyClock::now();
    // Expired notes go first, so an old one cannot claim a reply.
    std::erase_if(list, [&](const LateNote& n) { return n.expires <= now; });
    auto note = std::find_if(list.begin(), list.end(), [&](const LateNote& n) {
      return n.id == id && utils::EqualFoldAscii(n.account, account);
    });
    bool late = note != list.end();
    if (late && slot) {
      std::lock_guard sl(slot->mu);
      // Its own account's reply, however late, is the waiting exchange's to take.
      late = !(slot->holder && utils::EqualFoldAscii(slot->holder->account, account));
    }
    if (late) list.erase(note);
    // A GUID without notes must have no map entry, since DeliverReply takes its shared-lock path
    // on that test.
    if (list.empty()) notes.erase(it);
    return late;
  }
  // Under mu.
  std::shared_ptr<ReplySlot> Find(const gprotocol::UUID& guid, std::uint16_t id) {
    auto it = entries.find(guid);
    if (it == entries.end()) return nullptr;
    for (const auto& s : it->second)
      if (s->id == id) return s;
    return nullptr;
  }
};

}  // namespace

// Accepts one message per free slot. The handle may outlive its entry, so `removed` is tested
// under the slot's mutex; without that a message could land where no registry lookup finds it.
bool ReplyChannel::TrySend(gprotocol::Message msg) const {
  if (!ReplyChan) return false;
  std::lock_guard lk(ReplyChan->mu);
  if (ReplyChan->removed || ReplyChan->pending || ReplyChan->answered) return false;
  ReplyChan->pending = std::move(msg);
  ReplySlot::Wake(ReplyChan->holder);
  return true;
}

ReplyWaiter NewReplyChannel(const gprotocol::UUID& guid, std::uint16_t msgID, std::string account) {
  auto st = std::make_shared<WaiterState>();
  st->guid = guid;
  st->id = msgID;
  st->account = std::move(account);
  auto& reg = Registry::For(guid);
  // Exclusive from the lookup to the registration: otherwise two callers could each add a slot for
  // the same id, or Leave could remove this one before it is joined.
  std::unique_lock lk(reg.mu);
  auto slot = reg.Find(guid, msgID);
  if (!slot) {
    slot = std::make_shared<ReplySlot>(msgID);
    reg.entries[guid].push_back(slot);
  }
  st->slot = slot;
  std::lock_guard sl(slot->mu);
  ++slot->registered;
  if (!slot->holder) {
    slot->Grant(st.get());
  } else {
    slot->queue.push_back(st.get());
  }
  return ReplyWaiter(std::move(st));
}

void ReplyWaiter::Leave() {
  if (!st_) return;
  // Moving the state out makes a second call a no-op. The local copy also keeps the slot, and the
  // mutex locked below, alive after the registry drops it.
  auto st = std::move(st_);
  auto& reg = Registry::For(st->guid);
  std::unique_lock lk(reg.mu);
  auto& slot = *st->slot;
  std::lock_guard sl(slot.mu);
  if (st->left) return;
  st->left = true;
  if (slot.holder == st.get()) {
    slot.holder = nullptr;
    // The turn passes on under the same locks, so a newcomer cannot find the slot without a holder
    // and overtake the queue.
    if (!slot.queue.empty()) {
      auto* next = slot.queue.front();
      slot.queue.pop_front();
      slot.Grant(next);
    }
  } else {
    std::erase(slot.queue, st.get());
  }
  // A slot already detached by DelReplyChannel is skipped; the registry may by now hold a new slot
  // for the same id.
  if (--slot.registered == 0 && !slot.removed) {
    slot.removed = true;
    slot.pending.reset();
    auto it = reg.entries.find(st->guid);
    if (it != reg.entries.end()) {
      std::erase(it->second, st->slot);
      if (it->second.empty()) reg.entries.erase(it);
    }
  }
}

namespace {

// Waits until `ready` (checked under the slot's mutex) holds, `done` closes or the
// deadline passes. `ready` gets to act on the slot when it holds.
template <class Ready>
asio::awaitable<ReplyOutcome> WaitFor(WaiterState& st, ReplyClock::time_point deadline,
                                      const std::shared_ptr<gprotocol::Done>& done, Ready ready) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<WakeChannel> wake;
  {
    std::lock_guard lk(st.slot->mu);
    // Created under the slot's mutex because Wake reads the pointer there. With room for one
    // signal, a wake-up sent between the check below and the receive is kept, not lost.
    if (!st.wake) st.wake = std::make_shared<WakeChannel>(ex, 1);
    wake = st.wake;
  }
  asio::steady_timer timer(ex);
  for (;;) {
    {
      std::lock_guard lk(st.slot->mu);
      // Tested before the signal and the clock, so a reply already in the slot wins even when the
      // deadline has passed or the client has gone.
      if (!st.left && ready(*st.slot)) co_return ReplyOutcome::Reply;
    }
    if (done && done->IsClosed()) co_return ReplyOutcome::Done;
    if (ReplyClock::now() >= deadline) co_return ReplyOutcome::Timeout;
    timer.expires_at(deadline);
    // Completion errors, such as a cancelled timer, come back as values instead of exceptions.
    // Which operation finished does not matter, as the loop checks all conditions again.
    auto tok = asio::as_tuple(asio::use_awaitable);
    if (done) {
      co_await (wake->async_receive(tok) || timer.async_wait(tok) ||
                done->channel().async_receive(tok));
    } else {
      co_await (wake->async_receive(tok) || timer.async_wait(tok));
    }
  }
}

}  // namespace

asio::awaitable<ReplyOutcome> ReplyWaiter::Acquire(ReplyClock::time_point deadline,
                                                   const std::shared_ptr<gprotocol::Done>& done) {
  if (!st_) co_return ReplyOutcome::Timeout;
  // Its own reference keeps the state valid across suspension, even if Leave empties st_
  // meanwhile.
  auto st = st_;
  auto ready = [&](ReplySlot& slot) {
    if (!st->granted) return false;
    slot.pending.reset();  // the request goes out now: nothing before it is its reply
    return true;
  };
  co_return co_await WaitFor(*st, deadline, done, ready);
}

// Needs a turn won through Acquire. With `last` false the slot stays open for a further reply to
// the same request; with true, later ones are refused until the next turn.
asio::awaitable<ReplyResult> ReplyWaiter::Wait(ReplyClock::time_point deadline,
                                               const std::shared_ptr<gprotocol::Done>& done,
                                               bool last) {
  ReplyResult out;
  if (!st_) co_return out;
  auto st = st_;
  auto ready = [&](ReplySlot& slot) {
    if (!st->granted || !slot.pending) return false;
    out.message = std::move(slot.pending);
    // Moving from an optional leaves it engaged, so without this reset TrySend would go on seeing
    // a pending message.
    slot.pending.reset();
    slot.answered = last;
    return true;
  };
  out.outcome = co_await WaitFor(*st, deadline, done, ready);
  co_return out;
}

std::optional<ReplyChannel> GetReplyChannel(const gprotocol::UUID& guid, std::uint16_t msgID) {
  auto& reg = Registry::For(guid);
  std::shared_lock lk(reg.mu);
  auto slot = reg.Find(guid, msgID);
  if (!slot) return std::nullopt;
  return slot->Copy(slot);
}

void NoteLateReply(const gprotocol::UUID& guid, std::uint16_t msgID, std::string account) {
  if (account.empty()) return;
  auto& reg = Registry::For(guid);
  std::unique_lock lk(reg.mu);
  auto& list = reg.notes[guid];
  // At most 8 remain: a ninth note pushes out the oldest.
  if (list.size() >= kMaxLateNotes) list.erase(list.begin());
  list.push_back({msgID, std::move(account), ReplyClock::now() + kLateReplyNote});
}

// Detaches the GUID's slots and forgets its notes. Waiters are not woken here; they end by their
// done signal or deadline, and handles already given out fail in TrySend.
void DelReplyChannel(const gprotocol::UUID& guid) {
  auto& reg = Registry::For(guid);
  std::unique_lock lk(reg.mu);
  reg.notes.erase(guid);
  auto it = reg.entries.find(guid);
  if (it == reg.entries.end()) return;
  for (const auto& s : it->second) {
    std::lock_guard sl(s->mu);
    s->removed = true;
    s->pending.reset();
  }
  reg.entries.erase(it);
}

namespace {

// Callers hold the registry lock, at least shared. Turns change only under the exclusive lock, so
// the `created` copied here belongs to the turn that gets the message. A missing slot means
// offline; a full, answered or detached one means blocked.
runtime::Result<ReplyChannel> HandOver(const std::shared_ptr<ReplySlot>& slot,
                                       gprotocol::Message msg) {
  if (!slot) return runtime::Fail(std::string(kClientOffline));
  auto entry = slot->Copy(slot);
  if (!entry.TrySend(std::move(msg))) return runtime::Fail(std::string(kChannelBlocked));
  return entry;
}

}  // namespace

runtime::Result<ReplyChannel> DeliverReply(const gprotocol::UUID& guid, std::uint16_t msgID,
                                           gprotocol::Message msg, std::string_view account) {
  auto& reg = Registry::For(guid);
  {
    std::shared_lock lk(reg.mu);
    // Without an account or notes nothing can be late, so a shared lock is enough and deliveries
    // for other connections in the shard run side by side.
    if (account.empty() || !reg.notes.contains(guid))
      return HandOver(reg.Find(guid, msgID), std::move(msg));
  }
  // A shared lock cannot be upgraded, so it is released first and the slot looked up afresh:
  // either map may have changed in between.
  std::unique_lock lk(reg.mu);
  auto slot = reg.Find(guid, msgID);
  if (reg.TakeLate(guid, msgID, account, slot.get())) {
    return runtime::Fail(std::string(slot ? kLateReply : kClientOffline));
  }
  return HandOver(slot, std::move(msg));
}

// One limit covers both the queue and the reply: with 5 seconds, 3 spent waiting for the turn
// leave 2 for the answer. A failure before `send` leaves no note, as no request went out that
// could be answered late.
asio::awaitable<ReplyResult> Exchange(const gprotocol::UUID& guid, std::uint16_t replyID,
                                      ReplyClock::duration limit,
                                      std::shared_ptr<gprotocol::Done> done,
                                      std::function<runtime::Status()> send, std::string account) {
  auto deadline = ReplyClock::now() + limit;
  auto waiter = NewReplyChannel(guid, replyID, account);
  ReplyResult out;
  out.outcome = co_await waiter.Acquire(deadline, done);
  if (out.outcome != ReplyOutcome::Reply) co_return out;
  if (auto st = send(); !st) {
    out.outcome = ReplyOutcome::SendFailed;
    out.error = st.error();
    co_return out;
  }
  out = co_await waiter.Wait(deadline, done, true);
  // Noted while this waiter still holds the turn, so the next exchange cannot start before the
  // note is there to catch the late answer.
  if (out.outcome == ReplyOutcome::Timeout) NoteLateReply(guid, replyID, std::move(account));
  co_return out;
}

// Counts reply ids, not waiters: three exchanges queued on one id count as 1.
std::size_t ReplyChannelCount(const gprotocol::UUID& guid) {
  auto& reg = Registry::For(guid);
  std::shared_lock lk(reg.mu);
  auto it = reg.entries.find(guid);
  return it == reg.entries.end() ? 0 : it->second.size();
}

}  // namespace server
