// Redis client: a pool of hiredis connections driven by the Asio loop.
//
// Commands are always sent as argument vectors, so client texts (user names,
// device codes) are plain arguments and never part of a command text. A command
// waits at most `poolTimeout` for a free connection, 5 s for a new connection and
// 3 s for its reply; a connection that failed is closed and replaced on demand.
// Safe for use from any task; share it by std::shared_ptr.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/env/redis/pubsub.h"
#include "internal/env/redis/reply.h"
#include "internal/pkg/runtime/error.h"

namespace env::redis {

struct Options {
  std::string addr;            // host:port; empty is localhost:6379
  std::string password;        // AUTH on connect when set
  int db = 0;                  // SELECT on connect when not 0
  // Connections in all (0: ten per processor, and at least 40 per loop). A client made on
  // an executor of a multi-loop IoRuntime shares them out evenly between the loops: a
  // command from a loop thread takes a connection of its own loop first, so its I/O does
  // not change threads, and any idle one when its loop has none. The total stays what was
  // asked for, the bound the Redis server sees.
  int poolSize = 0;
  int poolTimeoutSeconds = 0;  // 0: the command time-out plus one second
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds commandTimeout{3000};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Makes the client without connecting; an unreadable address is an error.
  static runtime::Result<std::shared_ptr<Client>> New(Options opt, boost::asio::any_io_executor ex);
  // New, then one PING that must succeed (the set-up of a store).
  static boost::asio::awaitable<runtime::Result<std::shared_ptr<Client>>> Open(
      Options opt, boost::asio::any_io_executor ex);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any command. Error replies come back as errors; a missing value is a Nil reply.
  boost::asio::awaitable<runtime::Result<Reply>> Do(std::vector<std::string> argv);

  boost::asio::awaitable<runtime::Status> Ping();
  // GET / HGET: the missing key or field is the error IsNil() recognises.
  boost::asio::awaitable<runtime::Result<std::string>> Get(std::string key);
  boost::asio::awaitable<runtime::Status> Set(std::string key, std::string value,
                                              std::chrono::seconds ttl = {});
  boost::asio::awaitable<runtime::Result<std::int64_t>> Del(std::vector<std::string> keys);
  boost::asio::awaitable<runtime::Result<std::int64_t>> Incr(std::string key);
  boost::asio::awaitable<runtime::Result<bool>> Expire(std::string key, std::chrono::seconds ttl);
  boost::asio::awaitable<runtime::Result<std::string>> HGet(std::string key, std::string field);
  boost::asio::awaitable<runtime::Result<std::vector<std::pair<std::string, std::string>>>> HGetAll(
      std::string key);
  boost::asio::awaitable<runtime::Result<std::int64_t>> HSet(
      std::string key, std::vector<std::pair<std::string, std::string>> fields);
  boost::asio::awaitable<runtime::Result<std::int64_t>> HIncrBy(std::string key, std::string field,
                                                                std::int64_t by);
  boost::asio::awaitable<runtime::Result<std::int64_t>> HDel(std::string key,
                                                             std::vector<std::string> fields);
  boost::asio::awaitable<runtime::Result<std::int64_t>> Publish(std::string channel,
                                                                std::string message);

  // A subscription on a connection of its own (see PubSub).
  std::shared_ptr<PubSub> Subscribe(std::vector<std::string> channels);

  const Options& options() const;
  // Closes idle connections and refuses new commands (tests; the process's
  // clients live until exit).
  void Close();

 public:
  struct Impl;  // pool state, defined in client.cpp

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace env::redis
