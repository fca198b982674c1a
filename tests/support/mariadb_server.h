// MariaDbServer: a real mariadbd for one test binary (or one test) on a free loopback TCP port,
// its data directory and socket file in a temporary directory.
//
//   testsupport::MariaDbServer& db = testsupport::SharedMariaDb();  // one per test binary
//   std::string name = db.NewDatabase("orders").value();            // fresh database per test
//   db.Exec("CREATE TABLE " + name + ".t (id INT PRIMARY KEY); INSERT INTO " + name + ".t ...");
//   connect with host()/port()/user()/password()/database()
//
// Without a root password (the default) the server skips its grant tables and accepts any user
// and password. With `rootPassword` set it has real grant tables and `root` must use that
// password over TCP. Data directories start as copies of a clean template made once per machine
// and server binary (under the temp directory, "loginsvr-mariadb-template-*"), because creating
// InnoDB files from nothing stalls for a second now and then; a start takes about 0.1-0.2 s.
// Startup waits (at most `startTimeout`) until the server logs that it is ready, then until
// `SELECT 1` answers (nothing dials the port before: it may be another test's); a failure names
// the binary and carries the tail of the server's log. The destructor stops the server (SIGTERM,
// then SIGKILL after kStopTimeout) and removes the directory. Several servers may run side by
// side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/runtime/error.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct MariaDbOptions {
  std::string rootPassword;       // empty: grant tables skipped
  std::string database = "test";  // created at start, the default of Exec and Query
  std::string binary;             // mariadbd; empty: PATH, /usr/sbin, /usr/bin
  std::string installBinary;      // mariadb-install-db (only with rootPassword)
  std::chrono::milliseconds startTimeout = kStartTimeout;
  uint16_t port = 0;  // 0: a free one, another when it is taken before the server binds it
};

// Rows of a result set; NULL is nullopt.
using SqlRows = std::vector<std::vector<std::optional<std::string>>>;

class MariaDbServer {
 public:
  explicit MariaDbServer(MariaDbOptions options = {});  // throws FixtureError
  static runtime::Result<std::unique_ptr<MariaDbServer>> Start(MariaDbOptions options = {});
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1"
  uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }  // "root"
  const std::string& password() const { return options_.rootPassword; }
  const std::string& database() const { return options_.database; }
  const std::string& socketPath() const { return socket_; }
  const std::string& logPath() const { return logPath_; }

  // Runs one or more statements separated by ';' on a new connection to `database()`.
  runtime::Status Exec(std::string_view sql) const;
  // Runs one statement and returns its rows.
  runtime::Result<SqlRows> Query(std::string_view sql) const;
  // Creates a database with a name unique in this server ("<prefix>_<n>") and returns the name.
  runtime::Result<std::string> NewDatabase(std::string_view prefix = "t");

 private:
  runtime::Status Launch(const std::string& binary);
  runtime::Status SetRootPassword() const;

  MariaDbOptions options_;
  TempDir dir_{"mariadb"};
  std::string host_ = "127.0.0.1";
  std::string user_ = "root";
  uint16_t port_ = 0;
  std::string dataDir_, socket_, logPath_;
  std::unique_ptr<ChildProcess> process_;
  std::atomic<int> nextDatabase_{0};
};

// One server per test binary (default options), started on first use and stopped at exit.
// Tests that share it keep apart with NewDatabase().
MariaDbServer& SharedMariaDb();

}  // namespace testsupport
