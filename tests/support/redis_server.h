// RedisServer: a real redis-server for one test (or one test binary) on a free loopback port,
// in a temporary directory, without persistence. Several may run side by side.
//
//   testsupport::RedisServer redis;                       // throws FixtureError on failure
//   testsupport::RedisServer secured({.password = "pw"});  // requirepass
//   connect to redis.host():redis.port(), AUTH redis.password() when not empty
//   redis.Command({"SET", "k", "v"})                       // raw RESP reply, "+OK\r\n"
//
// Startup waits (at most kStartTimeout) until the server logs that it listens, then until it
// answers PING (nothing dials the port before: it may be another test's); a failure names the
// binary and carries the tail of the server's log. The destructor stops the server (SIGTERM,
// then SIGKILL) and removes the directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/runtime/error.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct RedisOptions {
  std::string password;  // requirepass when not empty
  std::string binary;    // path of redis-server; empty: PATH, /usr/sbin, /usr/bin
  std::chrono::milliseconds startTimeout = kStartTimeout;
  uint16_t port = 0;  // 0: a free one, another when it is taken before the server binds it
};

class RedisServer {
 public:
  explicit RedisServer(RedisOptions options = {});  // throws FixtureError
  static runtime::Result<std::unique_ptr<RedisServer>> Start(RedisOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1"
  uint16_t port() const { return port_; }
  const std::string& password() const { return options_.password; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  const std::string& logPath() const { return logPath_; }

  // Sends one command (authenticating first when a password is set) and returns the raw RESP
  // reply, e.g. "+PONG\r\n", "$1\r\nv\r\n", "-ERR ...\r\n".
  runtime::Result<std::string> Command(const std::vector<std::string>& args) const;

 private:
  runtime::Status Launch(const std::string& binary);

  RedisOptions options_;
  TempDir dir_{"redis"};
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
  std::string logPath_;
  std::unique_ptr<ChildProcess> process_;
};

// One server per test binary, started on first use and stopped at exit. Tests that share it
// keep their keys apart (own prefixes or FLUSHALL in their fixture).
RedisServer& SharedRedis();

// One RESP exchange with a Redis server: optional AUTH, then `args`; the raw reply of `args`.
// Every socket operation is bounded by `timeout`.
runtime::Result<std::string> RedisCommand(
    const std::string& host, uint16_t port, const std::string& password,
    const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testsupport
