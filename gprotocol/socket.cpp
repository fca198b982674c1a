#include "gprotocol/socket.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "gprotocol/channels.h"
#include "gprotocol/codec.h"
#include "gprotocol/dispatch.h"
#include "gprotocol/transport.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/runtime/io.h"

namespace gprotocol {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kClientMaxPending = 4 << 20;
constexpr std::size_t kLinkMaxPending = 64 << 20;
constexpr auto kClientWriteTimeout = std::chrono::seconds(60);
constexpr std::size_t kWriteBatchBytes = 256 << 10;
constexpr std::size_t kWriteBatchCount = 64;
// What a queued entry costs beyond its bytes: the entry, its slot and the allocation.
constexpr std::size_t kEntryCost = 64;
// A link reads up to this much at once: it carries the replies of every login in flight,
// and each read waits its turn in the loop behind every client's.
constexpr std::size_t kLinkReadSize = 64 << 10;
// Small frames on a stream share one buffer up to this size.
constexpr std::size_t kCoalesceBytes = 4096;
// A client whose unsent replies cost more than this is not read from until they fall
// to half of it: a peer that sends and never reads pins no more.
constexpr std::size_t kClientReadPause = 64 << 10;
constexpr char kClosedText[] = "use of closed network connection";

// Released with the write result once the bytes are out (or the connection closed).
struct SendWaiter {
  explicit SendWaiter(const asio::any_io_executor& ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> ch;
};

// A fault that ended a read loop: plain text on standard output.
void PrintLoopFault(std::exception_ptr p) {
  std::string text =
      fmt::format("panic:{}\r\n{}\r\n", runtime::FaultText(p), runtime::StackTrace());
  logging::Print(stdout, text);
}

}  // namespace

// A first-in first-out queue over one vector: nothing allocated while empty (a deque
// holds a block even then, and idle connections are many).
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  T& front() { return items_[head_]; }
  T& back() { return items_.back(); }
  void push_back(T v) { items_.push_back(std::move(v)); }
  void pop_front() {
    items_[head_++] = T();
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
      if (items_.capacity() > 64) std::vector<T>().swap(items_);  // after a burst
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void swap(Fifo& other) {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }
  template <class Fn>
  void each(Fn&& fn) {
    for (std::size_t i = head_; i < items_.size(); ++i) fn(items_[i]);
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

struct Socket::Pending {
  Bytes bytes;
  std::shared_ptr<SendWaiter> waiter;
  std::size_t Cost() const { return bytes.capacity() + kEntryCost; }
};

struct Socket::State {
  explicit State(const asio::any_io_executor& ex)
      : io(ex),
        onStrand(runtime::MakeStrand(ex)),
        readTimer(onStrand),
        heartbeatTimer(onStrand),
        writeTimer(onStrand),
        readResume(onStrand, Clock::time_point::max()) {}

  asio::any_io_executor io;
  // The connection's strand, made once: every timer and task of the socket shares it.
  asio::any_io_executor onStrand;
  asio::steady_timer readTimer;
  asio::steady_timer heartbeatTimer;
  asio::steady_timer writeTimer;  // the stall timer, armed while a write is out
  // A paused read loop waits here: a timer that never expires, cancelled on the strand to
  // resume it (a tenth of what a channel holds; idle connections are many).
  asio::steady_timer readResume;
  Clock::time_point readDeadline;                           // strand only
  Clock::time_point writeSince = Clock::time_point::max();  // strand only; max: no write out
  bool stallArmed = false;                                  // strand only
  bool readPaused = false;                                  // strand only
  DecodeState decode;                                       // read loop only

  std::mutex sendMu;  // guards the send queue
  Fifo<Pending> queue;
  std::size_t pendingCost = 0;  // bytes held by queued and in-flight entries
  bool writing = false;         // a writer runs; it ends when the queue is empty
  bool sendClosed = false;

  std::mutex orderedMu;  // guards the ordered dispatch queue and its strand
  Fifo<std::function<asio::awaitable<void>()>> ordered;
  std::optional<asio::any_io_executor> orderedStrand;  // links only
  bool orderedRunning = false;

  mutable std::mutex ctxMu;  // guards context, lastError and replies
  std::any context;
  std::optional<runtime::Error> lastError;
  std::unordered_map<std::uint16_t, std::shared_ptr<MessageQueue>> replies;
};

SocketPtr Socket::NewSocket(std::unique_ptr<Transport> conn) {
  return SocketPtr(new Socket(std::move(conn)));
}

Socket::Socket(std::unique_ptr<Transport> conn)
    : conn_(std::move(conn)),
      st_(std::make_unique<State>(conn_->GetExecutor())),
      done_(std::make_shared<Done>(conn_->GetExecutor())),
      isWebsocket_(conn_->IsWebsocket()) {}

Socket::~Socket() = default;

void Socket::SetDataType(std::uint8_t t) {
  dataType_ = t;
  st_->decode.dataType = t;
}

std::uint32_t Socket::GetRemoteIP() const {
  if (isWebsocket_) return remoteIP_;
  return Ip2long(conn_->RemoteAddress());
}

std::string Socket::GetRemoteIPStr() const {
  if (isWebsocket_) return Long2ip(remoteIP_);
  return conn_->RemoteAddress();
}

void Socket::SetContext(std::any value) {
  std::lock_guard lock(st_->ctxMu);
  st_->context = std::move(value);
}

std::any Socket::GetContext() const {
  std::lock_guard lock(st_->ctxMu);
  return st_->context;
}

std::shared_ptr<MessageQueue> Socket::ChMsgReply(std::uint16_t msgID) {
  std::lock_guard lock(st_->ctxMu);
  auto& q = st_->replies[msgID];
  if (!q) q = std::make_shared<MessageQueue>(st_->io, 1);
  return q;
}

std::shared_ptr<MessageQueue> Socket::FindMsgReply(std::uint16_t msgID) const {
  std::lock_guard lock(st_->ctxMu);
  auto it = st_->replies.find(msgID);
  return it == st_->replies.end() ? nullptr : it->second;
}

std::optional<runtime::Error> Socket::GetLastError() const {
  std::lock_guard lock(st_->ctxMu);
  return st_->lastError;
}

asio::any_io_executor Socket::GetExecutor() const { return st_->onStrand; }

std::size_t Socket::MaxPending() const {
  if (maxPending_ > 0) return maxPending_;
  return kind_ == Kind::Client ? kClientMaxPending : kLinkMaxPending;
}

Socket::Duration Socket::WriteTimeout() const {
  if (writeTimeout_) return *writeTimeout_;
  return kind_ == Kind::Client ? Duration(kClientWriteTimeout) : Duration::zero();
}

asio::awaitable<void> Socket::Run() {
  auto self = shared_from_this();
  auto run = self->RunOnStrand(self);
  co_await asio::co_spawn(st_->onStrand, std::move(run), asio::use_awaitable);
}

void Socket::Start() {
  runtime::Spawn(st_->onStrand, RunOnStrand(shared_from_this()), "socket run");
}

asio::awaitable<void> Socket::RunOnStrand(SocketPtr self) {
  if (running_.exchange(true)) co_return;
  if (heartbeatInterval_ > Duration::zero()) ArmHeartbeat();
  st_->readDeadline = Clock::now() + readTimeout_;
  if (readTimeout_ > Duration::zero()) ArmReadWatchdog();
  std::exception_ptr fault;
  try {
    co_await ReadLoop();
  } catch (...) {
    fault = std::current_exception();
  }
  st_->decode.msgBuf.Reset();  // its share of the reassembly budget goes back at once
  if (notify_) {
    try {
      notify_->OnClose(self);
    } catch (...) {
      if (!fault) fault = std::current_exception();
    }
  }
  st_->heartbeatTimer.cancel();
  Close();
  if (fault) PrintLoopFault(fault);
}

asio::awaitable<void> Socket::ReadLoop() {
  auto self = shared_from_this();
  const std::size_t readSize = kind_ == Kind::Client ? ReadBufSize : kLinkReadSize;
  conn_->SetReadSize(readSize);
  Bytes buf;
  buf.reserve(readSize);
  while (!IsClosed()) {
    if (kind_ == Kind::Client && OverReadPause()) {
      // Not a silent peer: the watchdog leaves it alone while its replies wait.
      st_->readPaused = true;
      co_await st_->readResume.async_wait(asio::as_tuple(asio::use_awaitable));
      st_->readPaused = false;
      continue;
    }
    st_->readDeadline = Clock::now() + readTimeout_;
    error_code ec = co_await conn_->Read(buf);
    if (ec) {
      std::string text = IsClosed()               ? kClosedText
                         : ec == asio::error::eof ? std::string("EOF")
                                                  : ec.message();
      std::lock_guard lock(st_->ctxMu);
      st_->lastError = runtime::Error(text);
      break;
    }
    if (filter_ && filter_->OnRecv(self, buf)) {
      buf.clear();
      continue;
    }
    std::size_t pos = 0;
    try {
      while (!IsClosed()) {
        auto r = Decode(st_->decode, std::span<const std::uint8_t>(buf).subspan(pos));
        pos += r.consumed;
        if (r.message) Deliver(std::move(*r.message));
        if (!r.message && r.consumed == 0) break;
      }
    } catch (const ReassemblyOverBudget& e) {
      // Not a fault of this server or a malformed frame: the process is short of room.
      logging::Warn("split message refused, closing",
                    {{"rid", guid_.Int()}, {"guid", guid_.String()}, {"err", e.what()}});
      break;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

bool Socket::OverReadPause() {
  std::lock_guard lock(st_->sendMu);
  return st_->pendingCost > kClientReadPause;
}

void Socket::Deliver(Message msg) {
  auto self = shared_from_this();
  if (filter_ && filter_->OnMessage(self, msg)) return;
  CallNotify(std::move(msg));
}

void Socket::CallNotify(Message msg) {
  auto self = shared_from_this();
  if (fnNotify_) {
    fnNotify_(self, std::move(msg));
    return;
  }
  Dispatch(self, std::move(msg));
}

void Socket::DispatchOrdered(std::function<asio::awaitable<void>()> task) {
  bool start = false;
  {
    std::lock_guard lock(st_->orderedMu);
    st_->ordered.push_back(std::move(task));
    if (!st_->orderedRunning) start = st_->orderedRunning = true;
    if (start && !st_->orderedStrand) st_->orderedStrand.emplace(runtime::MakeStrand(st_->io));
  }
  if (start)
    runtime::Spawn(*st_->orderedStrand, DrainOrdered(shared_from_this()), "ordered dispatch");
}

asio::awaitable<void> Socket::DrainOrdered(SocketPtr self) {
  for (;;) {
    std::function<asio::awaitable<void>()> task;
    {
      std::lock_guard lock(st_->orderedMu);
      if (st_->ordered.empty()) {
        st_->orderedRunning = false;
        co_return;
      }
      task = std::move(st_->ordered.front());
      st_->ordered.pop_front();
    }
    co_await task();  // the task guards its own faults
  }
}

void Socket::ArmHeartbeat() {
  if (IsClosed()) return;
  st_->heartbeatTimer.expires_after(heartbeatInterval_);
  st_->heartbeatTimer.async_wait([weak = weak_from_this()](error_code) {
    auto so = weak.lock();
    if (!so || so->IsClosed()) return;
    Message m = NewMessage(MsgIDKeepAlive);
    MsgHeart heart = NewMsgHeart(1);
    heart.TimeStamp = NewMsgHeart().TimeStamp;
    m.SetBody(heart.ToBytes());
    if (auto sent = so->Send(std::move(m)); !sent) {
      logging::Plain(stderr, "heartbeat error: " + sent.error().message());
    }
    so->ArmHeartbeat();
  });
}

void Socket::ArmReadWatchdog() {
  if (IsClosed()) return;
  st_->readTimer.expires_at(st_->readDeadline);
  st_->readTimer.async_wait([weak = weak_from_this()](error_code) {
    auto so = weak.lock();
    if (!so || so->IsClosed()) return;
    State& st = *so->st_;
    if (st.readPaused) st.readDeadline = Clock::now() + so->readTimeout_;
    if (Clock::now() >= st.readDeadline) {  // no read began since
      if (so->notify_) {
        try {
          so->notify_->OnReadTimeOut(so);
        } catch (...) {
          PrintLoopFault(std::current_exception());
          so->Close();
          return;
        }
      }
      st.readDeadline = Clock::now() + so->readTimeout_;
    }
    so->ArmReadWatchdog();
  });
}

runtime::Status Socket::Send(Message msg) {
  if (isWebsocket_) msg.GetHeader().Flag = 0;
  return PostByte(msg.Encode());
}

runtime::Status Socket::PostByte(Bytes data) { return Enqueue(std::move(data), nullptr); }

asio::awaitable<runtime::Status> Socket::AsyncSend(Message msg) {
  auto self = shared_from_this();
  if (isWebsocket_) msg.GetHeader().Flag = 0;
  auto waiter = std::make_shared<SendWaiter>(co_await asio::this_coro::executor);
  if (auto queued = Enqueue(msg.Encode(), waiter); !queued) co_return queued;
  auto [ec] = co_await waiter->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return runtime::Ok();
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_closed ||
      ec == asio::experimental::error::channel_cancelled) {
    co_return runtime::Fail(kClosedText);
  }
  co_return runtime::Fail(ec.message());
}

runtime::Status Socket::Enqueue(Bytes data, std::shared_ptr<void> waiter) {
  bool start = false;
  {
    std::lock_guard lock(st_->sendMu);
    if (st_->sendClosed) return runtime::Fail(kClosedText);
    const std::size_t cost = data.size() + kEntryCost;
    if (st_->pendingCost > 0 && st_->pendingCost + cost > MaxPending()) {
      return runtime::Fail("send queue full");
    }
    auto& q = st_->queue;
    // A stream carries frames back to back: a small one joins the last queued buffer.
    if (!waiter && !isWebsocket_ && !q.empty() && !q.back().waiter &&
        q.back().bytes.size() + data.size() <= kCoalesceBytes) {
      Bytes& last = q.back().bytes;
      st_->pendingCost -= last.capacity();
      if (last.capacity() < last.size() + data.size()) {
        last.reserve(std::min(kCoalesceBytes, 2 * (last.size() + data.size())));
      }
      last.insert(last.end(), data.begin(), data.end());
      st_->pendingCost += last.capacity();
    } else {
      Pending p{std::move(data), std::static_pointer_cast<SendWaiter>(waiter)};
      st_->pendingCost += p.Cost();
      q.push_back(std::move(p));
    }
    if (!st_->writing) start = st_->writing = true;
  }
  // Sends come from the connection's own tasks, on its strand: the writer then starts
  // writing at once, in the caller. It holds nothing once the queue is empty (a writer
  // waiting for work would cost an idle connection its frame).
  if (start) runtime::Spawn(st_->onStrand, WriteLoop(shared_from_this()), "socket writer");
  return runtime::Ok();
}

asio::awaitable<void> Socket::WriteLoop(SocketPtr self) {
  std::vector<Bytes> batch;
  std::vector<std::shared_ptr<SendWaiter>> waiters;
  const Duration stall = WriteTimeout();
  for (;;) {
    batch.clear();
    waiters.clear();
    std::size_t bytes = 0, cost = 0;
    {
      std::lock_guard lock(st_->sendMu);
      if (st_->sendClosed || st_->queue.empty()) {
        st_->writing = false;
        co_return;
      }
      while (!st_->queue.empty() && batch.size() < kWriteBatchCount && bytes < kWriteBatchBytes) {
        Pending& p = st_->queue.front();
        bytes += p.bytes.size();
        cost += p.Cost();
        batch.push_back(std::move(p.bytes));
        if (p.waiter) waiters.push_back(std::move(p.waiter));
        st_->queue.pop_front();
      }
    }
    if (stall > Duration::zero()) {
      st_->writeSince = Clock::now();
      if (!st_->stallArmed) ArmStall(st_->writeSince + stall);
    }
    error_code ec = co_await conn_->Write(batch);
    st_->writeSince = Clock::time_point::max();
    batch.clear();  // the bytes go now, not at the next write
    bool resume = false;
    {
      std::lock_guard lock(st_->sendMu);
      st_->pendingCost -= std::min(cost, st_->pendingCost);
      resume = st_->pendingCost <= kClientReadPause / 2;
    }
    if (resume && st_->readPaused) st_->readResume.cancel();
    if (ec && IsClosed()) ec = asio::error::operation_aborted;
    for (auto& w : waiters) w->ch.try_send(ec);
    if (ec) {
      // Part of a frame may be out: nothing after it could be read by the peer.
      Close();
      std::lock_guard lock(st_->sendMu);
      st_->writing = false;
      co_return;
    }
  }
}

// One timer per connection, armed when a write goes out with none armed and moved on
// only when it fires: a write that has been out for the whole stall ends the connection.
void Socket::ArmStall(Clock::time_point at) {
  st_->stallArmed = true;
  st_->writeTimer.expires_at(at);
  st_->writeTimer.async_wait([weak = weak_from_this()](error_code ec) {
    auto so = weak.lock();
    if (!so) return;
    so->st_->stallArmed = false;
    if (ec || so->IsClosed()) return;
    const auto since = so->st_->writeSince;
    if (since == Clock::time_point::max()) return;  // nothing out: armed again by the next write
    const auto due = since + so->WriteTimeout();
    if (Clock::now() < due) {
      so->ArmStall(due);
      return;
    }
    logging::Debug("write stalled, closing",
                   {{"rid", so->GetGuid().Int()}, {"guid", so->GetGuid().String()}});
    so->Close();
  });
}

void Socket::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  done_->Close();
  Fifo<Pending> dropped;
  {
    std::lock_guard lock(st_->sendMu);
    st_->sendClosed = true;
    dropped.swap(st_->queue);
    st_->pendingCost = 0;
  }
  dropped.each([](Pending& p) {
    if (p.waiter) p.waiter->ch.try_send(asio::error::operation_aborted);
  });
  if (auto self = weak_from_this().lock()) {
    asio::post(st_->onStrand, [self] { self->DoClose(); });
  } else {
    DoClose();  // the last owner is letting go: nothing else runs on this socket
  }
}

void Socket::DoClose() {
  conn_->Close();
  st_->readTimer.cancel();
  st_->heartbeatTimer.cancel();
  st_->writeTimer.cancel();
  st_->readResume.cancel();
}

}  // namespace gprotocol
