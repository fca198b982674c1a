#include "internal/env/redis/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/env/redis/conn.h"
#include "internal/pkg/runtime/io.h"
#include "utils/hostport.h"

namespace env::redis {

namespace asio = boost::asio;
using runtime::Fail;
// A slot handed to a waiter: its connection (or none yet) and the loop it belongs to.
using SlotChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                std::shared_ptr<Conn>, unsigned)>;

namespace {

// The least default connections per loop of a multi-loop runtime: about the logins one
// loop has in flight when the default limiter (300) is full.
constexpr int kDefaultPerLoop = 40;

runtime::Result<Conn::Target> MakeTarget(const Options& opt) {
  Conn::Target t;
  t.addr = opt.addr.empty() ? "localhost:6379" : opt.addr;
  const auto hp = utils::SplitHostPort(t.addr);
  if (!hp && hp.error() == utils::HostPortFault::MissingPort)
    return Fail(fmt::format("redis: address {}: missing port", t.addr));
  if (!hp || hp->port == 0) return Fail(fmt::format("redis: address {}: invalid port", t.addr));
  t.host = hp->host.empty() ? "localhost" : std::string(hp->host);
  t.port = hp->port;
  t.password = opt.password;
  t.db = opt.db;
  t.connectTimeout = opt.connectTimeout;
  t.commandTimeout = opt.commandTimeout;
  return t;
}

}  // namespace

// The pool: `size` slots, each idle (a connection, or nothing while its connection
// is still to be dialled) or lent out. Over the loops of an IoRuntime each loop has an
// idle list of its own (the slots shared out evenly): a command takes a slot of its own
// loop, so the connection's reads and writes run on the calling thread, else any idle
// one. A caller that finds no idle slot queues a waiter of its own with a one-place
// channel and waits on it at most the pool time-out; a returned slot goes to the first
// waiter, else back to its loop's idle list. `mu` guards the lists and every hand-over,
// so a slot is never lost to a waiter that gave up at the same moment.
struct Client::Impl {
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : ch(ex, 1) {}
    SlotChannel ch;
  };
  // The slots of one loop: a connection lives on the loop it was dialled from.
  struct Home {
    explicit Home(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    std::deque<std::shared_ptr<Conn>> idle;
  };

  Impl(asio::any_io_executor e, Options o, Conn::Target t)
      : ex(e), opt(std::move(o)), target(std::move(t)) {}

  // The calling thread's loop; off the loops, each home in turn.
  unsigned HomeOfCaller() {
    if (homes.size() == 1) return 0;
    const auto here = runtime::CurrentLoop();
    if (here.runtime == rt) return here.index % static_cast<unsigned>(homes.size());
    return next.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(homes.size());
  }

  void Release(std::shared_ptr<Conn> conn, unsigned home) {
    if (conn && conn->Broken()) {
      conn->Close();
      conn = nullptr;
    }
    std::lock_guard lock(mu);
    if (closed) {
      if (conn) conn->Close();
      return;
    }
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      if (w->ch.try_send(boost::system::error_code{}, conn, home)) return;
    }
    homes[home].idle.push_back(std::move(conn));
  }

  asio::any_io_executor ex;
  Options opt;
  Conn::Target target;
  std::chrono::milliseconds poolTimeout{0};
  const runtime::IoRuntime* rt = nullptr;  // the loops of `homes`; compared only
  std::atomic<unsigned> next{0};
  std::mutex mu;
  std::vector<Home> homes;
  std::deque<std::shared_ptr<Waiter>> waiters;
  bool closed = false;
};

namespace {

// A slot taken from the pool; given back on every way out.
class Lease {
 public:
  Lease(Client::Impl* pool, std::shared_ptr<Conn> conn, unsigned home)
      : pool_(pool), conn(std::move(conn)), home(home) {}
  Lease(Lease&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)), conn(std::move(o.conn)), home(o.home) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (pool_ != nullptr) pool_->Release(std::move(conn), home);
  }
  Client::Impl* pool_;
  std::shared_ptr<Conn> conn;
  unsigned home;  // the loop the connection lives on (or is to be dialled from)
};

asio::awaitable<runtime::Result<Lease>> Acquire(Client::Impl& impl, unsigned home) {
  std::shared_ptr<Client::Impl::Waiter> w;
  {
    std::lock_guard lock(impl.mu);
    if (impl.closed) co_return Fail("redis: client is closed");
    const auto n = static_cast<unsigned>(impl.homes.size());
    for (unsigned k = 0; k < n; ++k) {
      const unsigned h = (home + k) % n;
      auto& idle = impl.homes[h].idle;
      if (idle.empty()) continue;
      auto conn = std::move(idle.front());
      idle.pop_front();
      co_return Lease(&impl, std::move(conn), h);
    }
    w = std::make_shared<Client::Impl::Waiter>(impl.homes[home].ex);
    impl.waiters.push_back(w);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(impl.poolTimeout);
  auto [order, rec, conn, from, tec] =
      co_await asio::experimental::make_parallel_group(w->ch.async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!rec) co_return Lease(&impl, std::move(conn), from);
  std::lock_guard lock(impl.mu);
  auto it = std::find(impl.waiters.begin(), impl.waiters.end(), w);
  if (it != impl.waiters.end()) {
    impl.waiters.erase(it);
    if (impl.closed) co_return Fail("redis: client is closed");
    co_return Fail("redis: connection pool timeout");
  }
  // A slot was handed over just as the wait ended.
  std::optional<Lease> got;
  w->ch.try_receive([&](boost::system::error_code ec, std::shared_ptr<Conn> c, unsigned h) {
    if (!ec) got.emplace(&impl, std::move(c), h);
  });
  if (got) co_return std::move(*got);
  if (impl.closed) co_return Fail("redis: client is closed");
  co_return Fail("redis: connection pool timeout");
}

}  // namespace

runtime::Result<std::shared_ptr<Client>> Client::New(Options opt, asio::any_io_executor ex) {
  auto target = MakeTarget(opt);
  if (!target) return Fail(target.error());
  auto* rt = runtime::RuntimeOf(ex);
  int size = opt.poolSize;
  if (size <= 0) {
    // Each command holds its connection until the reply has been handled, which under load
    // includes its wait for the loop's turn; a loop's logins in flight would otherwise
    // queue for connections (or borrow another loop's).
    const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int loops = rt != nullptr ? static_cast<int>(rt->Loops()) : 1;
    size = std::max(10 * cpus, kDefaultPerLoop * loops);
  }
  auto impl = std::make_unique<Impl>(ex, opt, std::move(*target));
  impl->poolTimeout = opt.poolTimeoutSeconds > 0
                          ? std::chrono::milliseconds(opt.poolTimeoutSeconds * 1000LL)
                          : opt.commandTimeout + std::chrono::seconds(1);
  // One home per loop of the runtime `ex` belongs to, never more homes than slots.
  std::vector<asio::any_io_executor> loops;
  if (rt != nullptr && rt->Loops() > 1) {
    impl->rt = rt;
    for (unsigned i = 0; i < rt->Loops() && static_cast<int>(i) < size; ++i)
      loops.push_back(rt->context(i).get_executor());
  } else {
    loops.push_back(ex);
  }
  const auto n = static_cast<int>(loops.size());
  impl->homes.reserve(loops.size());
  for (int i = 0; i < n; ++i) {
    impl->homes.emplace_back(loops[static_cast<size_t>(i)]);
    impl->homes.back().idle.resize(static_cast<size_t>(size / n + (i < size % n ? 1 : 0)));
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

asio::awaitable<runtime::Result<std::shared_ptr<Client>>> Client::Open(Options opt,
                                                                       asio::any_io_executor ex) {
  auto c = New(std::move(opt), ex);
  if (!c) co_return Fail(c.error());
  auto st = co_await (*c)->Ping();
  if (!st) {
    (*c)->Close();
    co_return Fail(st.error());
  }
  co_return *c;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

const Options& Client::options() const { return impl_->opt; }

void Client::Close() {
  std::deque<std::shared_ptr<Conn>> idle;
  std::deque<std::shared_ptr<Impl::Waiter>> waiters;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    for (auto& h : impl_->homes) {
      for (auto& c : h.idle) idle.push_back(std::move(c));
      h.idle.clear();
    }
    waiters.swap(impl_->waiters);
  }
  for (auto& c : idle) {
    if (c) c->Close();
  }
  for (auto& w : waiters) w->ch.close();
}

asio::awaitable<runtime::Result<Reply>> Client::Do(std::vector<std::string> argv) {
  auto self = shared_from_this();
  if (argv.empty()) co_return Fail("redis: empty command");
  const unsigned home = impl_->HomeOfCaller();
  auto lease = co_await Acquire(*impl_, home);
  if (!lease) co_return Fail(lease.error());
  if (!lease->conn || lease->conn->Broken()) {
    if (lease->conn) lease->conn->Close();
    lease->conn = nullptr;
    // A new connection lives on the caller's loop, and its slot with it.
    lease->home = home;
    auto dialed = co_await Conn::Dial(impl_->homes[home].ex, impl_->target);
    if (!dialed) co_return Fail(dialed.error());
    lease->conn = std::move(*dialed);
  }
  co_return CheckReply(co_await lease->conn->Exec(std::move(argv)));
}

asio::awaitable<runtime::Status> Client::Ping() {
  std::vector<std::string> argv{"PING"};
  auto r = co_await Do(std::move(argv));
  if (!r) co_return Fail(r.error());
  co_return runtime::Ok();
}

asio::awaitable<runtime::Result<std::string>> Client::Get(std::string key) {
  std::vector<std::string> argv{"GET", std::move(key)};
  co_return AsString(co_await Do(std::move(argv)));
}

asio::awaitable<runtime::Status> Client::Set(std::string key, std::string value,
                                             std::chrono::seconds ttl) {
  std::vector<std::string> argv{"SET", std::move(key), std::move(value)};
  if (ttl.count() > 0) {
    argv.push_back("EX");
    argv.push_back(std::to_string(ttl.count()));
  }
  auto r = co_await Do(std::move(argv));
  if (!r) co_return Fail(r.error());
  co_return runtime::Ok();
}

asio::awaitable<runtime::Result<std::int64_t>> Client::Del(std::vector<std::string> keys) {
  keys.insert(keys.begin(), "DEL");
  co_return AsInteger(co_await Do(std::move(keys)));
}

asio::awaitable<runtime::Result<std::int64_t>> Client::Incr(std::string key) {
  std::vector<std::string> argv{"INCR", std::move(key)};
  co_return AsInteger(co_await Do(std::move(argv)));
}

asio::awaitable<runtime::Result<bool>> Client::Expire(std::string key, std::chrono::seconds ttl) {
  std::vector<std::string> argv{"EXPIRE", std::move(key), std::to_string(ttl.count())};
  auto r = AsInteger(co_await Do(std::move(argv)));
  if (!r) co_return Fail(r.error());
  co_return *r == 1;
}

asio::awaitable<runtime::Result<std::string>> Client::HGet(std::string key, std::string field) {
  std::vector<std::string> argv{"HGET", std::move(key), std::move(field)};
  co_return AsString(co_await Do(std::move(argv)));
}

asio::awaitable<runtime::Result<std::vector<std::pair<std::string, std::string>>>> Client::HGetAll(
    std::string key) {
  std::vector<std::string> argv{"HGETALL", std::move(key)};
  auto r = co_await Do(std::move(argv));
  if (!r) co_return Fail(r.error());
  std::vector<std::pair<std::string, std::string>> out;
  if (r->type != Reply::Type::Array) co_return out;
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    out.emplace_back(std::move(r->elements[i].str), std::move(r->elements[i + 1].str));
  }
  co_return out;
}

asio::awaitable<runtime::Result<std::int64_t>> Client::HSet(
    std::string key, std::vector<std::pair<std::string, std::string>> fields) {
  std::vector<std::string> argv{"HSET", std::move(key)};
  for (auto& [f, v] : fields) {
    argv.push_back(std::move(f));
    argv.push_back(std::move(v));
  }
  co_return AsInteger(co_await Do(std::move(argv)));
}

asio::awaitable<runtime::Result<std::int64_t>> Client::HIncrBy(std::string key, std::string field,
                                                               std::int64_t by) {
  std::vector<std::string> argv{"HINCRBY", std::move(key), std::move(field), std::to_string(by)};
  co_return AsInteger(co_await Do(std::move(argv)));
}

asio::awaitable<runtime::Result<std::int64_t>> Client::HDel(std::string key,
                                                            std::vector<std::string> fields) {
  fields.insert(fields.begin(), std::move(key));
  fields.insert(fields.begin(), "HDEL");
  co_return AsInteger(co_await Do(std::move(fields)));
}

asio::awaitable<runtime::Result<std::int64_t>> Client::Publish(std::string channel,
                                                               std::string message) {
  std::vector<std::string> argv{"PUBLISH", std::move(channel), std::move(message)};
  co_return AsInteger(co_await Do(std::move(argv)));
}

std::shared_ptr<PubSub> Client::Subscribe(std::vector<std::string> channels) {
  return std::make_shared<PubSub>(impl_->ex, impl_->target, std::move(channels));
}

}  // namespace env::redis
