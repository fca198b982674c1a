/*
 * Runs one hiredis asynchronous connection on an Asio strand. hiredis asks for readiness through
 * its event hooks, which become waits on its descriptor, and it hands back parsed replies through
 * callbacks. A command hops to the strand, is queued and written, and then suspends in a Pending
 * until its reply, a failure or the watchdog completes it. One timer serves all waits, and one
 * expired wait ends the whole connection, since replies are matched to commands by order. Once
 * broken_ is set, nothing here clears it: the owner must dial a new connection.
 */
#include "internal/env/redis/conn.h"

#include <fmt/format.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <mutex>
#include <optional>

#include "internal/pkg/runtime/io.h"

namespace env::redis {

namespace asio = boost::asio;
using runtime::Fail;

namespace {

// Makes a deep copy, because hiredis frees its reply when the callback returns. Texts are copied
// by length, so NUL bytes survive, and array elements are converted recursively. A nil, or a type
// not listed here, becomes Nil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
  }
  return out;
}

// The view points into the hiredis reply, so it must be copied before the callback returns. A
// missing element, or one without text, gives an empty view.
std::string_view Text(const redisReply* r) {
  if (r == nullptr || r->str == nullptr) return {};
  return {r->str, r->len};
}

// hiredis writes with write(2): a peer that went away must not kill the process.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// A suspended waiter's completion handler, behind one virtual call.
struct Waiter {
  // Destroying a waiter that was not resumed destroys its handler and with it the suspended
  // coroutine, which is how DropWaiters ends abandoned waits.
  virtual ~Waiter() = default;
  virtual void Resume() = 0;
};
template <class Handler>
struct WaiterOf final : Waiter {
  explicit WaiterOf(Handler&& h) : handler(std::move(h)) {}
  // Calls the handler as an rvalue, so a waiter can be resumed only once. The callers move it out
  // of its Pending first.
  void Resume() override { std::move(handler)(); }
  Handler handler;
};

}  // namespace

// One awaited reply (or connect result). Completed on the strand; the waiter's
// handler never runs inside a hiredis callback: it is posted, or (replies of a read)
// resumed by the read's handler once hiredis has returned.
struct Conn::Pending {
  explicit Pending(const asio::any_io_executor& strand) : strand(&strand) {}
  // The first result wins and later ones are ignored, which OnWatchdog relies on. With no waiter
  // stored yet, the result just stays here and Wait takes it without suspending.
  void Complete(runtime::Result<Reply> r) {
    if (result) return;
    result = std::move(r);
    if (waiter) asio::post(*strand, [w = std::move(waiter)] { w->Resume(); });
  }
  // Sets the result only; true when a waiter is left to resume.
  bool CompleteLater(runtime::Result<Reply> r) {
    // The caller must resume the waiter itself when this returns true; OnReply does so by way of
    // woken_.
    if (result) return false;
    result = std::move(r);
    return waiter != nullptr;
  }
  const asio::any_io_executor* strand;  // the connection's, which outlives its waits
  Clock::time_point deadline{};
  bool dial = false;
  std::unique_ptr<Waiter> waiter;
  std::optional<runtime::Result<Reply>> result;
};

// The watchdog's wait handler. Destroyed without having run only when the loop
// goes away: the stored waiters (which hold the connection) are dropped then.
struct Conn::Watchdog {
  explicit Watchdog(std::weak_ptr<Conn> c) : conn(std::move(c)) {}
  // Asio moves handlers about. The moved-from object is left with an empty pointer, so its
  // destructor does not drop the waiters of a live connection.
  Watchdog(Watchdog&& o) noexcept : conn(std::move(o.conn)) {}
  Watchdog& operator=(Watchdog&&) = delete;
  ~Watchdog() {
    if (auto c = conn.lock()) c->DropWaiters();
  }
  void operator()(boost::system::error_code ec) {
    // Empties the pointer before anything else, so that the destructor does nothing after a run.
    // An aborted wait ends here, because Watch has already set its successor.
    auto c = std::move(conn).lock();
    conn.reset();
    if (!ec && c) c->OnWatchdog();
  }
  std::weak_ptr<Conn> conn;
};

// The descriptor and the timer are built on the strand, so their handlers run there, one at a time
// with the commands.
Conn::Conn(asio::any_io_executor ex)
    : strand_(runtime::MakeStrand(ex)), sd_(strand_), watchdog_(strand_) {
  IgnoreSigpipe();
}

Conn::~Conn() {
  // The hooks are cleared so that redisAsyncFree does not call Cleanup. The descriptor is released
  // by hand instead, since hiredis closes it.
  if (ctx_ != nullptr) {
    // Only when the loop went away with the connection still open.
    ctx_->ev = {};
    if (sd_.is_open()) sd_.release();
    redisAsyncFree(ctx_);
    ctx_ = nullptr;
  }
}

asio::awaitable<runtime::Result<std::shared_ptr<Conn>>> Conn::Dial(asio::any_io_executor ex,
                                                                   Target target) {
  boost::system::error_code ec;
  // A literal address skips the lookup. For a name only the first result is used; the others are
  // not tried.
  auto addr = asio::ip::make_address(target.host, ec);
  if (ec) {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec || results.empty()) {
      co_return Fail(fmt::format("dial tcp {}: lookup {}: {}", target.addr, target.host,
                                 rec ? rec.message() : "no such host"));
    }
    addr = results.begin()->endpoint().address();
  }
  // hiredis gets a numeric address, so its connect call does no blocking name lookup on the loop's
  // thread. target.addr keeps the text as given, for the error messages.
  target.host = addr.to_string();
  auto conn = std::make_shared<Conn>(ex);
  auto st = co_await asio::co_spawn(conn->strand_, ConnectOnStrand(conn, std::move(target)),
                                    asio::use_awaitable);
  if (!st) {
    // A failure in AUTH or SELECT leaves the context open, and this is what frees it.
    conn->Close();
    co_return Fail(st.error());
  }
  co_return conn;
}

asio::awaitable<runtime::Status> Conn::ConnectOnStrand(std::shared_ptr<Conn> self, Target t) {
  self->addr_ = t.addr;
  self->commandTimeout_ = t.commandTimeout;
  redisAsyncContext* ac = redisAsyncConnect(t.host.c_str(), t.port);
  if (ac == nullptr) co_return Fail(fmt::format("dial tcp {}: out of memory", t.addr));
  if (ac->err) {
    // The text is copied before the free, because errstr points into the context.
    std::string e = fmt::format("dial tcp {}: {}", t.addr, ac->errstr ? ac->errstr : "error");
    redisAsyncFree(ac);
    co_return Fail(e);
  }
  self->ctx_ = ac;
  ac->data = self.get();
  ac->ev.data = self.get();
  ac->ev.addRead = &AddRead;
  ac->ev.delRead = &DelRead;
  ac->ev.addWrite = &AddWrite;
  ac->ev.delWrite = &DelWrite;
  ac->ev.cleanup = &Cleanup;
  boost::system::error_code ec;
  // From here two owners know the descriptor, but only hiredis may close it. So each path that
  // frees the context either releases sd_ first or, as below, never got it assigned.
  self->sd_.assign(ac->c.fd, ec);
  if (ec) {
    ac->ev = {};
    self->ctx_ = nullptr;
    redisAsyncFree(ac);
    co_return Fail(fmt::format("dial tcp {}: {}", t.addr, ec.message()));
  }
  redisAsyncSetDisconnectCallback(ac, &OnDisconnect);
  // Must be set before the connect callback is registered: registering makes hiredis ask for its
  // first write event, and OnConnect ignores the result when connecting_ is empty. The hooks and
  // sd_ have to be in place by then for the same reason.
  self->connecting_ = std::make_shared<Pending>(self->strand_);
  auto pending = self->connecting_;
  redisAsyncSetConnectCallback(ac, &OnConnect);
  auto r = co_await self->Wait(pending, t.connectTimeout, true);
  self->connecting_.reset();
  if (!r) co_return Fail(r.error());
  // AUTH comes before SELECT, which a server with a password refuses until then. Each step has its
  // own limit: with 5000 ms to connect and 3000 ms per command, the set-up can take 11 s, not
  // counting a name lookup.
  if (!t.password.empty()) {
    std::vector<std::string> auth{"AUTH", t.password};
    auto a = CheckReply(co_await ExecOnStrand(self, std::move(auth)));
    if (!a) co_return Fail(a.error());
  }
  if (t.db != 0) {
    std::vector<std::string> select{"SELECT", std::to_string(t.db)};
    auto s = CheckReply(co_await ExecOnStrand(self, std::move(select)));
    if (!s) co_return Fail(s.error());
  }
  co_return runtime::Ok();
}

// The shared pointer in the coroutine keeps the connection alive until the reply is in. The caller
// resumes on its own executor, not on the strand.
asio::awaitable<runtime::Result<Reply>> Conn::Exec(std::vector<std::string> argv) {
  co_return co_await asio::co_spawn(strand_, ExecOnStrand(shared_from_this(), std::move(argv)),
                                    asio::use_awaitable);
}

asio::awaitable<runtime::Result<Reply>> Conn::ExecOnStrand(std::shared_ptr<Conn> self,
                                                           std::vector<std::string> argv) {
  if (self->ctx_ == nullptr || self->broken_) co_return Fail("redis: connection closed");
  std::vector<const char*> av;
  std::vector<size_t> al;
  av.reserve(argv.size());
  al.reserve(argv.size());
  // Pointers and lengths refer to argv, which lives in this coroutine. hiredis copies them into
  // its output buffer during the call, so they are not needed afterwards.
  for (const auto& a : argv) {
    av.push_back(a.data());
    al.push_back(a.size());
  }
  auto p = std::make_shared<Pending>(self->strand_);
  // Carries a reference through hiredis as a plain pointer. OnReply deletes it, and hiredis calls
  // that once for each accepted command, with a null reply if the connection goes; a refused
  // command is cleaned up below instead.
  auto* holder = new std::shared_ptr<Pending>(p);
  // The command is written at once: the socket nearly always takes it, so no readiness
  // wait and no wake-up of the poller; only what it does not take waits.
  self->writeNow_ = true;
  const int queued = redisAsyncCommandArgv(self->ctx_, &OnReply, holder,
                                           static_cast<int>(av.size()), av.data(), al.data());
  // Reset at once, so that a later write request from hiredis arms a wait again; see AddWrite.
  self->writeNow_ = false;
  if (queued != REDIS_OK) {
    delete holder;
    self->broken_ = true;
    co_return Fail("redis: connection closed");
  }
  // The write can fail and free the context, hence the second check of ctx_. In that case OnReply
  // has already stored the error, and Wait returns it without suspending.
  if (self->ctx_ != nullptr && self->wantWrite_) {
    redisAsyncHandleWrite(self->ctx_);
    if (self->ctx_ != nullptr && self->wantWrite_) self->ArmWrite();
  }
  co_return co_await self->Wait(p, self->commandTimeout_, false);
}

asio::awaitable<runtime::Result<Reply>> Conn::Wait(std::shared_ptr<Pending> p,
                                                   std::chrono::milliseconds timeout, bool dial) {
  if (!p->result) {
    p->deadline = Clock::now() + timeout;
    p->dial = dial;
    waiting_.push_back(p);
    Watch(p->deadline);
    // A plain pointer is enough, as this coroutine holds p until it is resumed. Nothing can
    // complete p between the check above and the storing of the waiter, because all of it runs on
    // the strand.
    Pending* raw = p.get();
    auto wake = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [raw](auto handler) {
          raw->waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable);
    co_await std::move(wake);
  }
  if (p->result) co_return std::move(*p->result);
  co_return Fail("redis: operation canceled");
}

// The timer is kept at the earliest deadline only. Armed for 200 ms, it ignores a command due at
// 250, and OnWatchdog sets it again later. Armed for a connect due at 5000 ms, it moves forward
// for an AUTH due at 3010.
void Conn::Watch(Clock::time_point deadline) {
  if (watchArmed_ && deadline >= watchAt_) return;
  watchArmed_ = true;
  watchAt_ = deadline;
  watchdog_.expires_at(deadline);  // a wait set for later ends as aborted
  watchdog_.async_wait(Watchdog(weak_from_this()));
}

void Conn::OnWatchdog() {
  watchArmed_ = false;
  Settle();
  const auto now = Clock::now();
  std::shared_ptr<Pending> expired;
  auto next = Clock::time_point::max();
  // Completed waits can stand behind an open one, because Settle removes them from the front only.
  // After Settle a list that is not empty starts with an open wait, so next is a real time
  // whenever Watch is called with it.
  for (const auto& p : waiting_) {
    if (p->result) continue;
    if (p->deadline <= now) {
      expired = p;
      break;
    }
    next = std::min(next, p->deadline);
  }
  // The order matters: Free makes hiredis call OnReply with a null reply for every outstanding
  // command, the expired one included. As that one already has its result it keeps the time-out
  // text, and the others get "redis: connection closed".
  if (expired) {
    // A server that stopped answering: this connection is done for; the waits
    // behind the expired one fail as closed.
    expired->Complete(Fail(
        fmt::format("{} tcp {}: i/o timeout", expired->dial ? "dial" : "read", addr_)));
    broken_ = true;
    Free();
    waiting_.clear();
    return;
  }
  if (!waiting_.empty()) Watch(next);
}

void Conn::Settle() {
  while (!waiting_.empty() && waiting_.front()->result) waiting_.pop_front();
}

void Conn::DropWaiters() {
  // The list is moved out first, because destroying a waiter can release the last reference to
  // this connection while the loop is still running.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& p : waiting) {
    auto waiter = std::move(p->waiter);
  }
}

asio::awaitable<runtime::Status> Conn::Subscribe(std::vector<std::string> channels,
                                                 std::function<void(Message)> onMessage,
                                                 std::function<void(std::string)> onDrop) {
  co_return co_await asio::co_spawn(strand_,
                                    SubscribeOnStrand(shared_from_this(), std::move(channels),
                                                      std::move(onMessage), std::move(onDrop)),
                                    asio::use_awaitable);
}

asio::awaitable<runtime::Status> Conn::SubscribeOnStrand(std::shared_ptr<Conn> self,
                                                         std::vector<std::string> channels,
                                                         std::function<void(Message)> onMessage,
                                                         std::function<void(std::string)> onDrop) {
  if (self->ctx_ == nullptr || self->broken_) co_return Fail("redis: connection closed");
  // Both callbacks are stored before the command goes out, so that no message or drop can arrive
  // without them.
  self->onMessage_ = std::move(onMessage);
  self->onDrop_ = std::move(onDrop);
  std::vector<const char*> av{"SUBSCRIBE"};
  // 9 is the length of "SUBSCRIBE".
  std::vector<size_t> al{9};
  for (const auto& c : channels) {
    av.push_back(c.data());
    al.push_back(c.size());
  }
  // The connection itself is passed along, not a Pending: OnPush runs for many messages, so there
  // is nothing to delete after one call. Success means the command was queued, not confirmed, and
  // no deadline applies, so a quiet channel does not time out.
  if (redisAsyncCommandArgv(self->ctx_, &OnPush, self.get(), static_cast<int>(av.size()), av.data(),
                            al.data()) != REDIS_OK) {
    self->broken_ = true;
    co_return Fail("redis: connection closed");
  }
  co_return runtime::Ok();
}

// New commands are refused from here on, while the context is freed later on the strand. The
// posted handler holds the connection until then.
void Conn::Close() {
  broken_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->Free(); });
}

// Commands still waiting fail through OnReply while hiredis frees the context. A second call finds
// ctx_ null and returns.
void Conn::Free() {
  if (ctx_ == nullptr) return;
  redisAsyncContext* ac = ctx_;
  redisAsyncFree(ac);  // runs Cleanup, which clears ctx_
  ctx_ = nullptr;
}

std::string Conn::ErrorText(const redisAsyncContext* ac) const {
  if (ac != nullptr && ac->c.err != 0) return fmt::format("redis: {}", ac->c.errstr);
  return "redis: connection closed";
}

// At most one read wait is out at a time. It holds a reference to the connection, so an idle
// connection lives until it is closed or dropped: dropping the last outside pointer is not enough.
void Conn::ArmRead() {
  if (readArmed_ || ctx_ == nullptr || !sd_.is_open()) return;
  readArmed_ = true;
  sd_.async_wait(asio::posix::descriptor_base::wait_read,
                 [self = shared_from_this()](boost::system::error_code ec) {
                   self->readArmed_ = false;
                   if (ec || self->ctx_ == nullptr) return;
                   if (self->wantRead_) {
                     // Tells OnReply to collect its waiters in woken_ instead of posting them.
                     // hiredis may free the context in this call; Cleanup then clears wantRead_,
                     // so no new wait is armed.
                     self->reading_ = true;
                     redisAsyncHandleRead(self->ctx_);
                     self->reading_ = false;
                   }
                   if (self->wantRead_) self->ArmRead();
                   // Comes last, since a resumed coroutine may send its next command on this
                   // connection or close it. hiredis is off the stack by now.
                   self->ResumeRead();
                 });
}

void Conn::ResumeRead() {
  // Each waiter goes on here, on the strand, instead of a pass of the loop per reply.
  auto woken = std::move(woken_);
  woken_.clear();
  for (auto& p : woken) {
    if (auto w = std::move(p->waiter)) w->Resume();
  }
}

void Conn::ArmWrite() {
  if (writeArmed_ || ctx_ == nullptr || !sd_.is_open()) return;
  writeArmed_ = true;
  sd_.async_wait(asio::posix::descriptor_base::wait_write,
                 [self = shared_from_this()](boost::system::error_code ec) {
                   self->writeArmed_ = false;
                   if (ec || self->ctx_ == nullptr) return;
                   // The first writable event also completes the connect, and hiredis then calls
                   // OnConnect from here. wantWrite_ stays set while output is left over, which
                   // arms the next wait.
                   if (self->wantWrite_) redisAsyncHandleWrite(self->ctx_);
                   if (self->wantWrite_) self->ArmWrite();
                 });
}

void Conn::AddRead(void* data) {
  auto* c = static_cast<Conn*>(data);
  c->wantRead_ = true;
  c->ArmRead();
}

// Only the flag changes. A wait already out stays armed, and its handler checks the flag before it
// reads.
void Conn::DelRead(void* data) { static_cast<Conn*>(data)->wantRead_ = false; }

void Conn::AddWrite(void* data) {
  auto* c = static_cast<Conn*>(data);
  c->wantWrite_ = true;
  // While ExecOnStrand is queueing a command the request is only noted, because the write follows
  // directly.
  if (!c->writeNow_) c->ArmWrite();
}

void Conn::DelWrite(void* data) { static_cast<Conn*>(data)->wantWrite_ = false; }

// hiredis calls this whenever it frees the context, after an error of its own as well as from
// Free. Releasing the descriptor ends the waits still out on it with an error and leaves the
// closing to hiredis, so it is not closed twice.
void Conn::Cleanup(void* data) {
  auto* c = static_cast<Conn*>(data);
  c->ctx_ = nullptr;
  c->broken_ = true;
  c->wantRead_ = c->wantWrite_ = false;
  // hiredis closes the descriptor itself.
  if (c->sd_.is_open()) c->sd_.release();
}

void Conn::OnConnect(const redisAsyncContext* ac, int status) {
  auto* c = static_cast<Conn*>(ac->data);
  if (!c->connecting_) return;
  if (status == REDIS_OK) {
    // The empty reply only marks success; ConnectOnStrand looks at nothing but the error.
    c->connecting_->Complete(Reply{});
  } else {
    c->connecting_->Complete(Fail(fmt::format("dial tcp {}: {}", c->addr_, ac->c.errstr)));
  }
  c->Settle();
}

void Conn::OnDisconnect(const redisAsyncContext* ac, int status) {
  auto* c = static_cast<Conn*>(ac->data);
  c->broken_ = true;
  if (c->onDrop_) {
    // Moved out and cleared before the call, so the drop is reported at most once, even if the
    // callback leads back here.
    auto drop = std::move(c->onDrop_);
    c->onDrop_ = nullptr;
    drop(c->ErrorText(ac));
  }
}

void Conn::OnReply(redisAsyncContext* ac, void* reply, void* privdata) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(privdata);
  // Takes over the reference made in ExecOnStrand and frees its holder, whatever the outcome.
  std::shared_ptr<Pending> p = std::move(*holder);
  delete holder;
  auto* c = static_cast<Conn*>(ac->data);
  auto r = [&]() -> runtime::Result<Reply> {
    if (reply != nullptr) return Convert(static_cast<redisReply*>(reply));
    return Fail(c->ErrorText(ac));
  }();
  // Outside a read, as after a failed write or in Free, hiredis is still on the stack and no
  // ResumeRead follows, so the waiter is posted.
  if (!c->reading_) {
    p->Complete(std::move(r));
  } else if (p->CompleteLater(std::move(r))) {
    c->woken_.push_back(std::move(p));
  }
  c->Settle();
}

void Conn::OnPush(redisAsyncContext* ac, void* reply, void* privdata) {
  auto* c = static_cast<Conn*>(privdata);
  auto* r = static_cast<redisReply*>(reply);
  // The reply is null when the connection goes away; that is reported through OnDisconnect, not
  // here.
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements < 3 || !c->onMessage_) return;
  std::string_view kind = Text(r->element[0]);
  // A message is {"message", channel, payload}; a pattern message has the pattern in second place,
  // {"pmessage", pattern, channel, payload}. Confirmations also have three elements, so the kind
  // has to be compared and not just the count.
  if (kind == "message") {
    c->onMessage_(Message{std::string(Text(r->element[1])), {}, std::string(Text(r->element[2]))});
  } else if (kind == "pmessage" && r->elements >= 4) {
    c->onMessage_(Message{std::string(Text(r->element[2])), std::string(Text(r->element[1])),
                          std::string(Text(r->element[3]))});
  }
  // Subscription confirmations are not messages.
}

}  // namespace env::redis
