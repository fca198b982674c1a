// TempDir: a fresh directory under the system temp directory, removed with everything in it
// when the object goes away. FreePort: a loopback TCP port that was free a moment ago.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  // The directory is named "loginsvr-<prefix>-XXXXXX". Throws std::runtime_error on failure.
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string.
  std::string File(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Binds 127.0.0.1:0, reads the port the kernel chose and releases it. Another process may take
// it before the caller binds, so servers started on it retry with a new port when the bind fails.
uint16_t FreePort();

// A loopback TCP port on which nothing listens for the rest of the process, for a dial that
// must fail: a socket of this process holds it bound and never listens, so connections to it are
// refused and no socket of any process can take it. (A port that was only free a moment ago may
// by then be another test's listener, and the dial would reach and disturb that test.)
uint16_t ClosedPort();

// A free loopback port kept for a server the test starts (a child process): held bound with
// address reuse on and never listening, so no bind(0) anywhere picks it, while a server that
// binds it with address reuse (as this project's listeners, redis-server and mariadbd do) still
// can. Use it instead of FreePort when nothing retries a port taken meanwhile.
class ReservedPort {
 public:
  ReservedPort();  // throws std::runtime_error
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Whether 127.0.0.1:`port` cannot be bound now (a socket listens there, or holds it as
// ClosedPort does): a check that something stopped listening without dialling the port.
bool PortHeld(uint16_t port);

// A loopback port another server holds: a socket listening on 127.0.0.1 that never answers.
// Dialled() says how many connections reached it so far.
class TakenPort {
 public:
  TakenPort();  // throws std::runtime_error
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  uint16_t port() const { return port_; }
  // Takes the connections waiting on the backlog (closing them) and counts them.
  std::size_t Dialled();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::size_t dialled_ = 0;
};

// A loopback port that answers no connection attempt at all: a listener that never accepts,
// its backlog filled, so the kernel drops every further SYN. A dial to it waits until its
// own time-out.
class UnansweredPort {
 public:
  UnansweredPort();  // throws std::runtime_error
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fill_;
};

}  // namespace testsupport
