// MySQL (MariaDB Connector/C) connection pool.
//
// The client library blocks, so every call runs on the blocking pool: the
// awaitable forms hand the blocking form to runtime::RunBlocking and never block
// a loop thread. Statements are always prepared with bound values. Connections
// speak utf8mb4; pool limits and lifetimes follow the configuration: at most
// `maxOpen` connections (0: no limit), at most `maxIdle` kept idle (0 or less:
// none), each closed after `connMaxLifetime` of age or `connMaxIdleTime` idle
// (0: never). One mutex guards the pool lists.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "configs/configs.h"
#include "internal/pkg/runtime/error.h"

struct st_mysql;

namespace env {

struct SqlOptions {
  std::string host;
  int port = 3306;
  std::string user;
  std::string password;
  std::string schema;
  int maxIdle = 0;
  int maxOpen = 0;
  std::chrono::nanoseconds connMaxLifetime{0};
  std::chrono::nanoseconds connMaxIdleTime{0};
  std::chrono::seconds connectTimeout{5};
  // A database that stops answering fails the statement instead of holding the
  // connection (and a blocking thread) for ever.
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  // Longest wait for a free connection when `maxOpen` are in use.
  std::chrono::seconds acquireTimeout{30};
};

// The pool settings of the `mysql` section; an unreadable lifetime text is the error
// "invalid connmaxlifetime: <text>" (or connmaxidletime). Zero or below: unlimited.
runtime::Result<SqlOptions> SqlOptionsFrom(const configs::EntityMysql& m);

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::uint64_t, std::string>;

struct SqlRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;  // NULL is nullopt
};

class SqlDB : public std::enable_shared_from_this<SqlDB> {
 public:
  // Makes the pool; connections are opened on demand.
  static std::shared_ptr<SqlDB> Open(SqlOptions opt);
  ~SqlDB();
  SqlDB(const SqlDB&) = delete;
  SqlDB& operator=(const SqlDB&) = delete;

  boost::asio::awaitable<runtime::Result<SqlRows>> Query(std::string sql,
                                                         std::vector<SqlValue> args = {});
  // Affected rows.
  boost::asio::awaitable<runtime::Result<std::uint64_t>> Exec(std::string sql,
                                                              std::vector<SqlValue> args = {});
  // Opens a connection of its own whose every wait is bounded by `timeout`, and pings.
  boost::asio::awaitable<runtime::Status> Ping(std::chrono::seconds timeout);

  // The same, blocking: only for the blocking pool and tools.
  runtime::Result<SqlRows> QueryBlocking(std::string_view sql, const std::vector<SqlValue>& args);
  runtime::Result<std::uint64_t> ExecBlocking(std::string_view sql,
                                              const std::vector<SqlValue>& args);
  runtime::Status PingBlocking(std::chrono::seconds timeout);

  // Connections open (in use or idle) and idle.
  int OpenConnections();
  int IdleConnections();
  // Closes idle connections; those in use are closed when given back.
  void Close();

 private:
  struct Conn {
    st_mysql* handle = nullptr;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point returned;
  };
  explicit SqlDB(SqlOptions opt) : opt_(std::move(opt)) {}
  runtime::Result<Conn> Dial(std::chrono::seconds connect, std::chrono::seconds read,
                             std::chrono::seconds write);
  // A connection and whether it came from the idle list.
  runtime::Result<std::pair<Conn, bool>> Acquire();
  void Release(Conn c, bool broken);
  bool Expired(const Conn& c, std::chrono::steady_clock::time_point now) const;
  template <class Fn>
  auto Run(Fn&& fn);

  SqlOptions opt_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::deque<Conn> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// The MySQL set-up of the start-up sequence: the pool, then a ping within 3 s
// ("failed to create mysql connection: <cause>"); a pool whose ping failed is
// not kept. Then GetSqlDB gives it.
boost::asio::awaitable<runtime::Status> InitMysql(const configs::EntityMysql& opt);

}  // namespace env
