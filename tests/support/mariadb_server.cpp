/*
 * Runs a private mariadbd for tests and gives SQL access to it through the MariaDB client library.
 * The constructor gets a prepared data directory from TemplateDir, copies it into its own
 * temporary directory and calls Launch, which starts the process, sets the root password if there
 * is one and creates the default database. Internal helpers report failures as Result or Status
 * values, which the constructor turns into FixtureError and Start turns back into a Result. Error
 * texts carry the server's log, and the retry logic depends on that, since a lost port is
 * recognised by its message.
 */
#include "tests/support/mariadb_server.h"

#include <mariadb/mysql.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace testsupport {

namespace {

// mysql_init would otherwise initialise the library itself, which is not thread-safe; call_once
// makes concurrent first connections wait for a single initialisation.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

struct Closer {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, Closer>;

// Callers fill this with designated initialisers, so the fields they name must stay in declaration
// order.
struct ConnectTo {
  std::string host;
  uint16_t port = 0;
  std::string socket;  // used instead of host/port when set
  std::string user;
  std::string password;
  std::string database;
  unsigned connectTimeoutSeconds = 5;
};

// Opens a new connection that the returned Conn owns. On failure the handle is closed on return
// too, after mysql_error has been copied into the message.
runtime::Result<Conn> Connect(const ConnectTo& to) {
  InitLibrary();
  Conn conn(mysql_init(nullptr));
  if (!conn) return runtime::Fail("mysql_init failed");
  unsigned connectTimeout = to.connectTimeoutSeconds;
  unsigned ioTimeout = 30;
  // Options take effect only when set after mysql_init and before mysql_real_connect.
  mysql_optionsv(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(conn.get(), MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_optionsv(conn.get(), MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  mysql_optionsv(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const char* host = to.socket.empty() ? to.host.c_str() : "localhost";
  const char* socket = to.socket.empty() ? nullptr : to.socket.c_str();
  // A null database connects without a default one, which Launch needs because it has yet to
  // create it.
  const char* db = to.database.empty() ? nullptr : to.database.c_str();
  // Without CLIENT_MULTI_STATEMENTS the server rejects texts that hold several statements, such as
  // the one SetRootPassword sends.
  if (mysql_real_connect(conn.get(), host, to.user.c_str(), to.password.c_str(), db, to.port,
                         socket, CLIENT_MULTI_STATEMENTS) == nullptr) {
    return runtime::Fail(std::string("connect to mariadb: ") + mysql_error(conn.get()));
  }
  return conn;
}

// Success of mysql_real_query covers only the first statement. For "CREATE ...; INSERT ..." the
// loop handles the CREATE, gets 0 from mysql_next_result, handles the INSERT, then gets -1 and
// returns Ok. A positive value means that the next statement failed; the ones before it have
// already run.
runtime::Status ExecOn(MYSQL* conn, std::string_view sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    return runtime::Fail(std::string("mariadb: ") + mysql_error(conn));
  }
  // Every statement's result must be drained; an error in a later statement shows up here.
  for (;;) {
    // Null is normal here: statements such as CREATE or INSERT produce no result set.
    if (MYSQL_RES* res = mysql_store_result(conn)) mysql_free_result(res);
    int next = mysql_next_result(conn);
    if (next == -1) return runtime::Ok();
    if (next > 0) return runtime::Fail(std::string("mariadb: ") + mysql_error(conn));
  }
}

// Expects a single statement, as only the first result is read. Values arrive as text whatever
// their SQL type, so SELECT 1 yields one row holding "1".
runtime::Result<SqlRows> QueryOn(MYSQL* conn, std::string_view sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    return runtime::Fail(std::string("mariadb: ") + mysql_error(conn));
  }
  MYSQL_RES* res = mysql_store_result(conn);
  SqlRows rows;
  if (res == nullptr) {
    // A null result is ambiguous: a non-zero field count means that columns were due and fetching
    // them failed, while zero means the statement returns no rows by nature.
    if (mysql_field_count(conn) != 0)
      return runtime::Fail(std::string("mariadb: ") + mysql_error(conn));
    return rows;
  }
  unsigned fields = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // The lengths belong to the current row only and must be fetched again for each one. They keep
    // values with embedded NUL bytes whole.
    unsigned long* lengths = mysql_fetch_lengths(res);
    auto& out = rows.emplace_back();
    for (unsigned i = 0; i < fields; ++i) {
      // A null pointer is SQL NULL, which stays distinct from an empty string.
      if (row[i] == nullptr) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(row[i], lengths[i]));
      }
    }
  }
  mysql_free_result(res);
  return rows;
}

// Polls every 5 ms until the child has ended. False means the deadline passed first; the child is
// then left as it is, and stopping it is up to the caller. A deadline already past gives false
// without looking at the child.
bool Waited(ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child.Running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The install script ends with a long boilerplate text; its error lines come before it.
std::string InstallLog(const std::string& path) {
  std::ifstream in(path);
  std::string line, errors;
  int count = 0;
  // Takes the first ten error lines, since the earliest usually names the cause. An error near the
  // end of the log can appear twice, once here and once in the tail.
  while (std::getline(in, line) && count < 10) {
    if (line.find("ERROR") != std::string::npos) {
      errors += line + "\n";
      ++count;
    }
  }
  return errors + LogTail(path, 10);
}

// Works on text alone: StartServer appends the log's tail to its errors, and the server's bind
// failure is found there. Dropping the tail from those messages would disable the port retries in
// TemplateDir and Launch.
bool PortTaken(const runtime::Error& e) {
  return e.message().find("Address already in use") != std::string::npos;
}

// Settings for a small, throw-away server: small InnoDB files, no durability. Data directories
// made with them (templates included) are only ever opened with them.
std::vector<std::string> StorageArgs() {
  // Both the install script and the server get these, because InnoDB can refuse to open a system
  // tablespace whose size does not fit the configured data file path.
  return {"--innodb-buffer-pool-size=16M",
          "--innodb-log-file-size=4M",
          "--innodb-data-file-path=ibdata1:4M:autoextend",
          "--innodb-autoextend-increment=1",
          "--innodb-temp-data-file-path=ibtmp1:4M:autoextend",
          "--innodb-doublewrite=0",
          "--innodb-flush-log-at-trx-commit=0",
          "--innodb-buffer-pool-dump-at-shutdown=0",
          "--innodb-buffer-pool-load-at-startup=0"};
}

// The paths one server run works with; TemplateDir and Launch each fill it from their own
// temporary directory.
struct ServerFiles {
  std::string dataDir, socket, pidFile, tmpDir, logPath;
};

std::vector<std::string> ServerArgs(const ServerFiles& f, const std::string& host, uint16_t port,
                                    bool skipGrants, bool fastShutdown) {
  std::vector<std::string> args = {"--no-defaults",
                                   "--datadir=" + f.dataDir,
                                   "--socket=" + f.socket,
                                   "--pid-file=" + f.pidFile,
                                   "--tmpdir=" + f.tmpDir,
                                   "--port=" + std::to_string(port),
                                   "--bind-address=" + host,
                                   "--skip-name-resolve",
                                   "--skip-log-bin",
                                   "--character-set-server=utf8mb4",
                                   "--collation-server=utf8mb4_general_ci"};
  auto storage = StorageArgs();
  args.insert(args.end(), storage.begin(), storage.end());
  // A test server's data is thrown away: no clean InnoDB shutdown needed. A template must be
  // left clean, so it shuts down normally.
  if (fastShutdown) args.push_back("--innodb-fast-shutdown=3");
  // mariadbd refuses to run as the root user unless told so explicitly.
  if (::geteuid() == 0) args.push_back("--user=root");
  if (skipGrants) args.push_back("--skip-grant-tables");
  return args;
}

// Starts mariadbd and waits until `probe` can run SELECT 1.
runtime::Result<std::unique_ptr<ChildProcess>> StartServer(const std::string& binary,
                                                           const std::vector<std::string>& args,
                                                           const std::string& logPath,
                                                           const ConnectTo& probe,
                                                           std::chrono::milliseconds timeout) {
  // Measured before the spawn, because retries reuse the same log path: a "ready for connections"
  // line from an earlier attempt must not count for this one.
  const std::uintmax_t logFrom = LogSize(logPath);
  auto child = ChildProcess::Spawn(binary, args, logPath);
  if (!child) return runtime::Fail(child.error());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "not listening yet";
  while (std::chrono::steady_clock::now() < deadline) {
    // A server that cannot bind its port exits, so this check reports it at once instead of using
    // up the timeout, and its log tail lets PortTaken recognise the case.
    if (!(*child)->Running()) {
      return runtime::Fail(binary + " " + (*child)->exitText() +
                           " before answering SELECT 1; log:\n" + LogTail(logPath));
    }
    // Nothing dials the port before the server says it listens there: the port was only free
    // a moment ago, and until then it may be another test's listener, which a probe would
    // reach and disturb.
    if (!LogHas(logPath, "ready for connections", logFrom)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    auto conn = Connect(probe);
    if (conn) {
      auto one = QueryOn(conn->get(), "SELECT 1");
      // The child is handed over only after a full round trip; until then a failed connection or
      // query is just remembered in `last` and tried again.
      if (one && *one == SqlRows{{"1"}}) return child;
      last = one ? "unexpected SELECT 1 result" : one.error().message();
    } else {
      last = conn.error().message();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*child)->Stop();
  // Names the last failure seen, which separates a server that never logged readiness ("not
  // listening yet") from one that refused the probe.
  return runtime::Fail(binary + " did not answer SELECT 1 on " + probe.host + ":" +
                       std::to_string(probe.port) + " within " + std::to_string(timeout.count()) +
                       " ms (last: " + last + "); log:\n" + LogTail(logPath));
}

// `tmpDir` is the bootstrap server's own: its temporary table files in a shared /tmp can clash
// with those of another install running at the same time.
runtime::Status InstallInto(const std::string& installBinary, const std::string& dataDir,
                            const std::string& tmpDir, const std::string& logPath,
                            std::chrono::milliseconds timeout) {
  // The "normal" method creates a root account with no password instead of one tied to the
  // operating system user, so SetRootPassword can log in over the socket whoever runs the tests.
  std::vector<std::string> args = {"--no-defaults", "--auth-root-authentication-method=normal",
                                   "--skip-test-db", "--datadir=" + dataDir, "--tmpdir=" + tmpDir};
  auto storage = StorageArgs();
  args.insert(args.end(), storage.begin(), storage.end());
  if (::geteuid() == 0) args.push_back("--user=root");
  auto child = ChildProcess::Spawn(installBinary, args, logPath);
  if (!child) return runtime::Fail(child.error());
  if (!Waited(**child, std::chrono::steady_clock::now() + timeout)) {
    (*child)->Stop();
    return runtime::Fail(installBinary + " did not finish within " +
                         std::to_string(timeout.count()) + " ms; log:\n" + LogTail(logPath));
  }
  // Compared as text, so this literal must match the wording of ChildProcess::exitText exactly;
  // the same holds for the shutdown check in TemplateDir.
  if ((*child)->exitText() != "exited with status 0") {
    return runtime::Fail(installBinary + " " + (*child)->exitText() + "; log:\n" +
                         InstallLog(logPath));
  }
  return runtime::Ok();
}

// Describes a file by resolved path, size and modification time, so a replaced binary gets a new
// template. A 100-byte file /a/b with time count 7 gives "/a/b:100:7". The error codes are
// ignored, so a missing file still yields some string rather than an exception.
std::string Identity(const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  auto size = std::filesystem::file_size(path, ec);
  auto mtime = std::filesystem::last_write_time(path, ec).time_since_epoch().count();
  return canonical.string() + ":" + std::to_string(size) + ":" + std::to_string(mtime);
}

// A fresh InnoDB data directory costs a second now and then (the server waits on its page
// cleaner's one-second tick while it creates the files), so a clean one is made once per
// machine and binary and copied for each server. With `installBinary` it holds grant tables.
runtime::Result<std::filesystem::path> TemplateDir(const std::string& binary,
                                                   const std::string& installBinary,
                                                   std::chrono::milliseconds timeout) {
  // The user id is included because data files belong to the user who made them. StorageArgs is
  // not part of the key: if those settings change, the "v1" prefix must change too, or templates
  // made with the old ones are reused.
  std::string key = "v1|" + Identity(binary) + "|" +
                    (installBinary.empty() ? "" : Identity(installBinary)) + "|" +
                    std::to_string(::geteuid());
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  char name[64];
  // The hash is padded to 16 hex digits, so the name has 26 + 16 = 42 characters and fits the
  // buffer.
  std::snprintf(name, sizeof name, "loginsvr-mariadb-template-%016zx",
                std::hash<std::string>{}(key));
  std::filesystem::path final = base / name;
  // ibdata1 marks a finished template: the directory gets its final name by a rename only after
  // the server or install script has ended successfully.
  if (std::filesystem::exists(final / "ibdata1", ec)) return final;

  // Everything is built here first, so other processes do not see a half-made template. The rename
  // below needs this directory and `base` to be on one file system.
  TempDir work("mariadb-template");
  ServerFiles f{.dataDir = work.File("data"),
                .socket = work.File("mariadbd.sock"),
                .pidFile = work.File("mariadbd.pid"),
                .tmpDir = work.path().string(),
                .logPath = work.File("mariadbd.log")};
  std::filesystem::create_directory(f.dataDir);
  if (!installBinary.empty()) {
    if (auto s = InstallInto(installBinary, f.dataDir, f.tmpDir, work.File("install.log"), timeout);
        !s) {
      return runtime::Fail(s.error());
    }
  } else {
    runtime::Result<std::unique_ptr<ChildProcess>> server = runtime::Fail("not started");
    for (int attempt = 0; attempt < 5; ++attempt) {
      uint16_t port = FreePort();
      server =
          StartServer(binary, ServerArgs(f, "127.0.0.1", port, true, false), f.logPath,
                      {.host = "127.0.0.1", .port = port, .connectTimeoutSeconds = 1}, timeout);
      // Only a lost port is worth another attempt; other errors would most likely repeat.
      if (server || !PortTaken(server.error())) break;
    }
    if (!server) return runtime::Fail(server.error());
    (*server)->Stop(timeout);
    // A killed or crashed server leaves files that need recovery, and each later test server would
    // start from a copy of them.
    if ((*server)->exitText() != "exited with status 0") {
      return runtime::Fail(binary + " did not shut down cleanly (" + (*server)->exitText() +
                           "); log:\n" + LogTail(f.logPath));
    }
  }
  // Whoever renames first wins; a loser's copy is removed with its work directory.
  std::filesystem::rename(f.dataDir, final, ec);
  // Judged by the presence of ibdata1 rather than by `ec`: renaming onto another process's
  // non-empty template fails, yet that template serves just as well.
  if (std::filesystem::exists(final / "ibdata1")) return final;
  return runtime::Fail("cannot store the mariadb template " + final.string() + ": " + ec.message());
}

}  // namespace

// Returns only once the server answers and the default database exists. When it throws,
// ~MariaDbServer does not run; only the members built so far are destroyed.
MariaDbServer::MariaDbServer(MariaDbOptions options) : options_(std::move(options)) {
  dataDir_ = dir_.File("data");
  socket_ = dir_.File("mariadbd.sock");
  logPath_ = dir_.File("mariadbd.log");
  auto binary = FindBinary("mariadbd", options_.binary);
  if (!binary) throw FixtureError(binary.error().message());
  std::string install;
  // The install tool is looked up only when a password is wanted, so machines without it can still
  // run the default setup.
  if (!options_.rootPassword.empty()) {
    auto found = FindBinary("mariadb-install-db", options_.installBinary);
    if (!found) throw FixtureError(found.error().message());
    install = *found;
  }
  auto tpl = TemplateDir(*binary, install, options_.startTimeout);
  if (!tpl) throw FixtureError(tpl.error().message());
  std::error_code ec;
  // The server writes to its copy only, which lets many servers start from one template.
  std::filesystem::copy(*tpl, dataDir_, std::filesystem::copy_options::recursive, ec);
  if (ec) throw FixtureError("cannot copy " + tpl->string() + ": " + ec.message());

  runtime::Status started = Launch(*binary);
  // A lost port says nothing about the data, so that error skips the rebuild and is reported
  // below.
  if (!started && !PortTaken(started.error())) {
    // A damaged template must not fail every test: start once more from a new data directory.
    std::filesystem::remove_all(dataDir_, ec);
    std::filesystem::create_directory(dataDir_, ec);
    // Without a password the empty directory is enough, since mariadbd creates its InnoDB files
    // itself, as it does in TemplateDir.
    if (!install.empty()) {
      if (auto s = InstallInto(install, dataDir_, dir_.path().string(), dir_.File("install.log"),
                               options_.startTimeout);
          !s) {
        throw FixtureError(s.error().message());
      }
    }
    started = Launch(*binary);
  }
  if (!started) throw FixtureError(started.error().message());
}

// Catches std::exception rather than FixtureError alone, so file system errors thrown during
// construction also become a failed Result.
runtime::Result<std::unique_ptr<MariaDbServer>> MariaDbServer::Start(MariaDbOptions options) {
  try {
    return std::make_unique<MariaDbServer>(std::move(options));
  } catch (const std::exception& e) {
    return runtime::Fail(e.what());
  }
}

// The order matters: the server must answer before the password is set, the password must be set
// before the connection that uses it, and the database comes last.
runtime::Status MariaDbServer::Launch(const std::string& binary) {
  ServerFiles f{.dataDir = dataDir_,
                .socket = socket_,
                .pidFile = dir_.File("mariadbd.pid"),
                .tmpDir = dir_.path().string(),
                .logPath = logPath_};
  bool grants = !options_.rootPassword.empty();
  // Until the password is set, root has none (and only over the socket).
  runtime::Result<std::unique_ptr<ChildProcess>> server = runtime::Fail("not started");
  // A port taken between FreePort and the server's bind is retried with another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A port fixed in the options gets a single attempt, since trying the same number again would
    // not free it; otherwise each of up to five attempts asks for a new one.
    port_ = options_.port != 0 ? options_.port : FreePort();
    ConnectTo probe{.host = host_, .port = port_, .user = user_, .connectTimeoutSeconds = 1};
    if (grants) probe.socket = socket_;
    server = StartServer(binary, ServerArgs(f, host_, port_, !grants, true), logPath_, probe,
                         options_.startTimeout);
    if (server || options_.port != 0 || !PortTaken(server.error())) break;
  }
  if (!server) return runtime::Fail(server.error());
  // From here on the member owns the process, so a later failure in this method leaves it running
  // until process_ is stopped or replaced.
  process_ = std::move(*server);
  if (grants) {
    if (auto s = SetRootPassword(); !s) return s;
  }
  // Names no default database, because the next statement is the one that creates it.
  auto conn = Connect({.host = host_,
                       .port = port_,
                       .socket = grants ? socket_ : "",
                       .user = user_,
                       .password = options_.rootPassword});
  if (!conn) return runtime::Fail(conn.error());
  return ExecOn(conn->get(), "CREATE DATABASE IF NOT EXISTS `" + options_.database + "`");
}

// Requires a running server whose root account still has no password on the socket.
runtime::Status MariaDbServer::SetRootPassword() const {
  auto conn = Connect({.socket = socket_, .user = user_});
  if (!conn) return runtime::Fail(conn.error());
  // The password is only a test value; quoting keeps a quote in it from breaking the statement.
  std::string quoted(options_.rootPassword.size() * 2 + 1, '\0');
  quoted.resize(mysql_real_escape_string(conn->get(), quoted.data(), options_.rootPassword.data(),
                                         options_.rootPassword.size()));
  // Socket and TCP logins are separate accounts to the server, so both get the password. CREATE
  // USER IF NOT EXISTS leaves an existing account unchanged, hence the ALTER after it, and a newly
  // created account has no rights until the GRANT.
  return ExecOn(conn->get(),
                "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + quoted +
                    "'; CREATE USER IF NOT EXISTS 'root'@'127.0.0.1'; ALTER USER "
                    "'root'@'127.0.0.1' IDENTIFIED BY '" +
                    quoted +
                    "'; GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION");
}

// The destructor body runs before the members are destroyed, so the server is stopped before dir_
// removes the files it uses.
MariaDbServer::~MariaDbServer() {
  if (process_) process_->Stop();
}

// Each call has its own connection, so session state such as variables, temporary tables or an
// open transaction does not reach the next call.
runtime::Status MariaDbServer::Exec(std::string_view sql) const {
  auto conn = Connect({.host = host_,
                       .port = port_,
                       .user = user_,
                       .password = options_.rootPassword,
                       .database = options_.database});
  if (!conn) return runtime::Fail(conn.error());
  return ExecOn(conn->get(), sql);
}

// Connects anew like Exec, so it sees only what earlier calls have committed.
runtime::Result<SqlRows> MariaDbServer::Query(std::string_view sql) const {
  auto conn = Connect({.host = host_,
                       .port = port_,
                       .user = user_,
                       .password = options_.rootPassword,
                       .database = options_.database});
  if (!conn) return runtime::Fail(conn.error());
  return QueryOn(conn->get(), sql);
}

// The counter is shared by all prefixes: "orders", "orders", "users" give orders_0, orders_1,
// users_2. Being atomic, it gives concurrent callers different numbers. An existing database of
// that name makes the call fail instead of being reused.
runtime::Result<std::string> MariaDbServer::NewDatabase(std::string_view prefix) {
  std::string name = std::string(prefix) + "_" + std::to_string(nextDatabase_++);
  if (auto s = Exec("CREATE DATABASE `" + name + "`"); !s) return runtime::Fail(s.error());
  return name;
}

// A local static is initialised once even when threads race for it. If the constructor throws, the
// exception reaches the caller and the next call tries again.
MariaDbServer& SharedMariaDb() {
  static MariaDbServer server;
  return server;
}

}  // namespace testsupport
