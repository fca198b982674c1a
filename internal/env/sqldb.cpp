/*
 * Runs prepared SQL statements over a pool of blocking MySQL connections and offers them as
 * awaitables. Query and Exec send a blocking call to the thread pool, where Run takes a connection
 * from Acquire, executes the statement and hands the connection back through Release. The mutex
 * mu_ guards idle_, open_ and closed_; open_ counts idle connections, lent ones and those still
 * being dialed, so each successful Acquire needs exactly one Release. Network work such as dialing
 * and closing is done outside the lock.
 */
#include "internal/env/sqldb.h"

#include <fmt/format.h>
#include <mariadb/errmsg.h>
#include <mariadb/mysql.h>

#include <cstring>

#include "internal/env/internal.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/blocking.h"

namespace env {

namespace asio = boost::asio;
using runtime::Fail;
using Clock = std::chrono::steady_clock;

namespace {

void LibraryInit() {
  static std::once_flag once;
  // mysql_library_init is not thread-safe, so concurrent first calls to Open must go through
  // call_once.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool ConnectionLost(unsigned err) {
  // These codes mean the handle is unusable. After another error, such as a syntax error, the
  // connection may go back to the pool.
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONN_HOST_ERROR ||
         err == CR_CONNECTION_ERROR;
}

// Server errors carry their number and state; client errors are the library's text.
std::string ErrorText(unsigned err, const char* state, const char* msg) {
  // For example 1146 with state 42S02 gives "Error 1146 (42S02): " and the message, while 2006
  // gives the message alone.
  if (err >= 1000 && err < 2000) return fmt::format("Error {} ({}): {}", err, state, msg);
  return msg;
}

std::string HandleError(MYSQL* h) {
  return ErrorText(mysql_errno(h), mysql_sqlstate(h), mysql_error(h));
}

std::string StmtError(MYSQL_STMT* st) {
  return ErrorText(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

unsigned Seconds(std::chrono::seconds s) {
  // Zero and negative durations are raised to 1, so a time-out option is never set to 0.
  return static_cast<unsigned>(std::max<long>(1, s.count()));
}

struct StmtCloser {
  // A statement must be closed while its connection is still owned, hence before Release.
  void operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }
};
using Stmt = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Prepares `sql`, binds `args` and executes. `lost` says whether the connection is
// gone; `beforeRun` whether that happened before the statement could run.
runtime::Result<Stmt> Execute(MYSQL* h, std::string_view sql, const std::vector<SqlValue>& args,
                              bool& lost, bool& beforeRun) {
  Stmt st(mysql_stmt_init(h));
  if (!st) return Fail(HandleError(h));
  // A connection lost during prepare cannot have executed the statement, so Run may repeat it.
  beforeRun = true;
  if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
    lost = ConnectionLost(mysql_stmt_errno(st.get()));
    return Fail(StmtError(st.get()));
  }
  // From here on a lost connection leaves it unknown whether the server ran the statement, and a
  // repeat could apply a write twice.
  beforeRun = false;
  unsigned want = mysql_stmt_param_count(st.get());
  // mysql_stmt_bind_param reads as many binds as the statement has parameters, so a shorter array
  // would be read past its end.
  if (want != args.size()) {
    return Fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  }
  std::vector<MYSQL_BIND> binds(args.size());
  // The binds point into ints and lengths, so both get their full size up front; growing them
  // later would leave those pointers dangling. They must also live until the execute below.
  std::vector<long long> ints(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    if (std::holds_alternative<std::nullptr_t>(args[i])) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* v = std::get_if<std::int64_t>(&args[i])) {
      ints[i] = *v;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (auto* u = std::get_if<std::uint64_t>(&args[i])) {
      // The cast keeps the bits and is_unsigned restores the meaning: 18446744073709551615 is
      // stored as -1 but sent as the large number.
      ints[i] = static_cast<long long>(*u);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
      b.is_unsigned = 1;
    } else {
      const auto& s = std::get<std::string>(args[i]);
      lengths[i] = s.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      // The library takes a non-const pointer but just reads a parameter buffer; the text is not
      // copied, so args must outlive the execute.
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = s.size();
      b.length = &lengths[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) {
    return Fail(StmtError(st.get()));
  }
  if (mysql_stmt_execute(st.get()) != 0) {
    lost = ConnectionLost(mysql_stmt_errno(st.get()));
    return Fail(StmtError(st.get()));
  }
  return st;
}

// Every column is read as text (the client converts numbers and dates).
runtime::Result<SqlRows> FetchAll(MYSQL_STMT* st, bool& lost) {
  SqlRows out;
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  // A statement without a result set, such as an UPDATE, has no metadata and gives empty SqlRows.
  if (meta == nullptr) return out;
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  // The names are copied because freeing the metadata also frees the fields.
  for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name);
  mysql_free_result(meta);

  std::vector<MYSQL_BIND> binds(n);
  // Each column gets a first buffer of 256 bytes, reused for every row. The binds keep its
  // address, so it must not be resized.
  std::vector<std::string> bufs(n, std::string(256, '\0'));
  std::vector<unsigned long> lengths(n);
  // my_bool is a char type, so these vectors have addressable elements, unlike std::vector<bool>.
  std::vector<my_bool> nulls(n), errors(n);
  for (unsigned i = 0; i < n; ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = bufs[i].data();
    binds[i].buffer_length = bufs[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errors[i];
  }
  if (mysql_stmt_bind_result(st, binds.data()) != 0) return Fail(StmtError(st));
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 is an error. A truncated row has a code of its own and goes on to the length check
    // below.
    if (rc == 1) {
      lost = ConnectionLost(mysql_stmt_errno(st));
      return Fail(StmtError(st));
    }
    std::vector<std::optional<std::string>> row(n);
    for (unsigned i = 0; i < n; ++i) {
      // SQL NULL stays nullopt, which keeps it apart from an empty string.
      if (nulls[i]) continue;
      // lengths holds the full size even when the data was cut: 256 bytes fit, while 300 bytes
      // take the second fetch with a buffer of 300.
      if (lengths[i] <= bufs[i].size()) {
        row[i].emplace(bufs[i].data(), lengths[i]);
        continue;
      }
      // Longer than the buffer: fetch this column again in full.
      std::string whole(lengths[i], '\0');
      MYSQL_BIND b;
      std::memset(&b, 0, sizeof b);
      unsigned long len = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = whole.data();
      b.buffer_length = whole.size();
      b.length = &len;
      if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return Fail(StmtError(st));
      whole.resize(std::min<unsigned long>(len, whole.size()));
      row[i] = std::move(whole);
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// What an awaitable call hands to the blocking pool.
struct Call {
  SqlDB* db;
  const std::string* sql;
  const std::vector<SqlValue>* args;
};

}  // namespace

runtime::Result<SqlOptions> SqlOptionsFrom(const configs::EntityMysql& m) {
  SqlOptions o;
  auto lifetime = [](std::string_view key, const std::string& text,
                     std::chrono::nanoseconds& out) -> runtime::Status {
    // An empty setting keeps the default that SqlOptions already has.
    if (text.empty()) return runtime::Ok();
    auto d = configs::ParseDuration(text);
    if (!d) return Fail(fmt::format("invalid {}: {}", key, text));
    out = *d;
    return runtime::Ok();
  };
  if (auto st = lifetime("connmaxlifetime", m.ConnMaxLifetime, o.connMaxLifetime); !st)
    return Fail(st.error());
  if (auto st = lifetime("connmaxidletime", m.ConnMaxIdletime, o.connMaxIdleTime); !st)
    return Fail(st.error());
  o.host = m.Host;
  o.port = static_cast<int>(m.Port);
  o.user = m.User;
  o.password = m.Password;
  o.schema = m.Schema;
  o.maxIdle = static_cast<int>(m.MaxIdleConn);
  o.maxOpen = static_cast<int>(m.MaxOpenConn);
  return o;
}

std::shared_ptr<SqlDB> SqlDB::Open(SqlOptions opt) {
  LibraryInit();
  // The object must be owned by a shared_ptr, since the awaitable calls use shared_from_this.
  return std::shared_ptr<SqlDB>(new SqlDB(std::move(opt)));
}

SqlDB::~SqlDB() { Close(); }

// Opens a connection without touching the pool's counters; Acquire reserves the slot itself, and a
// ping is not counted.
runtime::Result<SqlDB::Conn> SqlDB::Dial(std::chrono::seconds connect, std::chrono::seconds read,
                                         std::chrono::seconds write) {
  MYSQL* h = mysql_init(nullptr);
  if (h == nullptr) return Fail("mysql: out of memory");
  unsigned ct = Seconds(connect), rt = Seconds(read), wt = Seconds(write);
  unsigned noInfile = 0;
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
  mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &rt);
  mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &wt);
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Turns off LOCAL INFILE, so the server cannot ask this client for a local file.
  mysql_options(h, MYSQL_OPT_LOCAL_INFILE, &noInfile);
  const char* db = opt_.schema.empty() ? nullptr : opt_.schema.c_str();
  if (mysql_real_connect(h, opt_.host.c_str(), opt_.user.c_str(), opt_.password.c_str(), db,
                         static_cast<unsigned>(opt_.port), nullptr, 0) == nullptr) {
    // The text is copied first, because mysql_close frees the handle that holds it.
    std::string e = HandleError(h);
    mysql_close(h);
    return Fail(std::move(e));
  }
  auto now = Clock::now();
  return Conn{h, now, now};
}

bool SqlDB::Expired(const Conn& c, Clock::time_point now) const {
  // A limit of zero switches the check off. Lifetime runs from the dial and idle time from the
  // last return; reaching the limit exactly counts as expired.
  if (opt_.connMaxLifetime.count() > 0 && now - c.created >= opt_.connMaxLifetime) return true;
  if (opt_.connMaxIdleTime.count() > 0 && now - c.returned >= opt_.connMaxIdleTime) return true;
  return false;
}

// The bool in the result is true for a pooled connection and false for a fresh one; Run needs it
// to decide on a retry.
runtime::Result<std::pair<SqlDB::Conn, bool>> SqlDB::Acquire() {
  std::vector<Conn> stale;
  std::optional<Conn> got;
  {
    std::unique_lock lock(mu_);
    // Set once for the whole call, so repeated wake-ups do not extend the wait.
    auto deadline = Clock::now() + opt_.acquireTimeout;
    for (;;) {
      if (closed_) break;
      auto now = Clock::now();
      while (!idle_.empty() && !got) {
        // Takes the most recently returned connection, as Release appends at the back.
        Conn c = idle_.back();
        idle_.pop_back();
        if (Expired(c, now)) {
          // Expired connections leave the count now but are closed after unlocking, because
          // mysql_close may do network I/O.
          stale.push_back(c);
          --open_;
        } else {
          got = c;
        }
      }
      if (got || opt_.maxOpen <= 0 || open_ < opt_.maxOpen) break;
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // The slot is reserved before dialing without the lock. With maxOpen 2 and open_ 1, the first
    // caller raises it to 2 and the next one has to wait.
    if (!got && !closed_ && (opt_.maxOpen <= 0 || open_ < opt_.maxOpen))
      ++open_;  // dial below
    else if (!got) {
      for (auto& c : stale) mysql_close(c.handle);
      if (closed_) return Fail("sql: database is closed");
      return Fail("mysql: timed out waiting for a free connection");
    }
  }
  for (auto& c : stale) mysql_close(c.handle);
  if (got) return std::make_pair(*got, true);
  auto dialed = Dial(opt_.connectTimeout, opt_.readTimeout, opt_.writeTimeout);
  if (!dialed) {
    std::lock_guard lock(mu_);
    // Gives the reserved slot back and wakes a waiter that can use it.
    --open_;
    freed_.notify_one();
    return Fail(dialed.error());
  }
  return std::make_pair(*dialed, false);
}

void SqlDB::Release(Conn c, bool broken) {
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    c.returned = Clock::now();
    // After Close this is false, so a connection that was lent out then is closed on its return.
    // As returned was just set, Expired can here only find the lifetime used up.
    keep = !broken && !closed_ && opt_.maxIdle > 0 &&
           static_cast<int>(idle_.size()) < opt_.maxIdle &&
           (opt_.maxOpen <= 0 || static_cast<int>(idle_.size()) < opt_.maxOpen) &&
           !Expired(c, c.returned);
    if (keep) {
      idle_.push_back(c);
    } else {
      --open_;
    }
    // Either an idle connection or a free slot has appeared, and a waiter can use both.
    freed_.notify_one();
  }
  if (!keep) mysql_close(c.handle);
}

// Runs fn(handle, lost) on a pooled connection. A connection found dead before the
// statement ran (an idle one the server dropped) is replaced and tried once more.
template <class Fn>
auto SqlDB::Run(Fn&& fn) {
  using R = decltype(fn(std::declval<MYSQL*>(), std::declval<bool&>(), std::declval<bool&>()));
  for (int attempt = 0;; ++attempt) {
    auto conn = Acquire();
    if (!conn) return R(Fail(conn.error()));
    auto [c, reused] = *conn;
    bool lost = false, beforeRun = false;
    auto r = fn(c.handle, lost, beforeRun);
    Release(c, lost);
    // A retry needs a pooled connection that was lost during prepare, and happens once. A fresh
    // connection that fails, or a loss during execute or fetch, is reported to the caller.
    if (r || !lost || !reused || !beforeRun || attempt > 0) return r;
  }
}

runtime::Result<SqlRows> SqlDB::QueryBlocking(std::string_view sql,
                                              const std::vector<SqlValue>& args) {
  return Run([&](MYSQL* h, bool& lost, bool& beforeRun) -> runtime::Result<SqlRows> {
    // st is destroyed when the lambda returns, so the statement is closed before Run releases the
    // connection.
    auto st = Execute(h, sql, args, lost, beforeRun);
    if (!st) return Fail(st.error());
    return FetchAll(st->get(), lost);
  });
}

runtime::Result<std::uint64_t> SqlDB::ExecBlocking(std::string_view sql,
                                                   const std::vector<SqlValue>& args) {
  return Run([&](MYSQL* h, bool& lost, bool& beforeRun) -> runtime::Result<std::uint64_t> {
    auto st = Execute(h, sql, args, lost, beforeRun);
    if (!st) return Fail(st.error());
    // The connection is made without CLIENT_FOUND_ROWS, so an UPDATE that sets a row to the values
    // it already has counts 0 for it.
    return static_cast<std::uint64_t>(mysql_stmt_affected_rows(st->get()));
  });
}

runtime::Status SqlDB::PingBlocking(std::chrono::seconds timeout) {
  // Uses a connection of its own, so a full pool does not delay it. The time-out applies to
  // connecting, reading and writing separately, and the whole call can take longer.
  auto c = Dial(timeout, timeout, timeout);
  if (!c) return Fail(c.error());
  runtime::Status st = runtime::Ok();
  if (mysql_ping(c->handle) != 0) st = Fail(HandleError(c->handle));
  mysql_close(c->handle);
  return st;
}

asio::awaitable<runtime::Result<SqlRows>> SqlDB::Query(std::string sql,
                                                       std::vector<SqlValue> args) {
  // The call captures only a pointer into this frame, which outlives it: g++ 12
  // destroys captures of non-trivial type twice on the way through RunBlocking.
  auto self = shared_from_this();
  Call call{this, &sql, &args};
  co_return co_await runtime::RunBlocking(
      [c = &call] { return c->db->QueryBlocking(*c->sql, *c->args); });
}

asio::awaitable<runtime::Result<std::uint64_t>> SqlDB::Exec(std::string sql,
                                                            std::vector<SqlValue> args) {
  // Held in the coroutine frame, this keeps the pool alive until the blocking call has finished.
  auto self = shared_from_this();
  Call call{this, &sql, &args};
  co_return co_await runtime::RunBlocking(
      [c = &call] { return c->db->ExecBlocking(*c->sql, *c->args); });
}

asio::awaitable<runtime::Status> SqlDB::Ping(std::chrono::seconds timeout) {
  auto self = shared_from_this();
  SqlDB* db = this;
  // The raw pointer stays valid because self lives in this frame across the wait.
  co_return co_await runtime::RunBlocking([db, timeout] { return db->PingBlocking(timeout); });
}

int SqlDB::OpenConnections() {
  std::lock_guard lock(mu_);
  // Includes connections that are lent out or still being dialed, not just idle ones.
  return open_;
}

int SqlDB::IdleConnections() {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

void SqlDB::Close() {
  std::deque<Conn> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Lent connections stay counted until Release takes them off.
    open_ -= static_cast<int>(idle.size());
    // Wakes the waiters in Acquire, which then see closed_ and fail without sitting out their
    // deadline.
    freed_.notify_all();
  }
  for (auto& c : idle) mysql_close(c.handle);
}

asio::awaitable<runtime::Status> InitMysql(const configs::EntityMysql& opt) {
  auto options = SqlOptionsFrom(opt);
  if (!options) co_return Fail(options.error());
  auto db = SqlDB::Open(std::move(*options));
  auto st = co_await db->Ping(std::chrono::seconds(3));
  if (!st) {
    db->Close();
    co_return Fail("failed to create mysql connection: " + st.error().message());
  }
  // Stored only after the ping succeeded, so a failed start leaves the instance as it was.
  detail::Instance().sqlDB = std::move(db);
  co_return runtime::Ok();
}

}  // namespace env
