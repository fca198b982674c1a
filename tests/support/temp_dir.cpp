#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace testsupport {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / ("loginsvr-" + std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory " + pattern + ": " +
                             std::strerror(errno));
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return (path_ / name).string(); }

namespace {

// A TCP socket bound to 127.0.0.1:`port` (0: one the kernel picks), with address reuse on as
// servers bind when `reuse`; -1 with errno set when it cannot be made or bound.
int BindLoopback(uint16_t port, bool reuse, int flags = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The bound socket's port; throws naming `who` (closing `fd`) on any failure before.
uint16_t PortOf(int fd, const char* who) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(who) + ": bind: " + std::strerror(err));
  }
  return ntohs(addr.sin_port);
}

}  // namespace

uint16_t FreePort() {
  int fd = BindLoopback(0, false);
  uint16_t port = PortOf(fd, "FreePort");
  ::close(fd);
  return port;
}

uint16_t ClosedPort() {
  // No address reuse: any other bind of the port conflicts with it, and bind(0) skips it. The
  // socket stays open until the process ends.
  static const uint16_t port = PortOf(BindLoopback(0, false), "ClosedPort");
  return port;
}

bool PortHeld(uint16_t port) {
  // With address reuse, closed connections still on the port do not count.
  int fd = BindLoopback(port, true);
  if (fd < 0) return errno == EADDRINUSE;
  ::close(fd);
  return false;
}

ReservedPort::ReservedPort() : fd_(BindLoopback(0, true)), port_(PortOf(fd_, "ReservedPort")) {}

ReservedPort::~ReservedPort() { ::close(fd_); }

TakenPort::TakenPort() {
  fd_ = BindLoopback(0, true, SOCK_NONBLOCK);
  if (fd_ >= 0 && ::listen(fd_, SOMAXCONN) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  port_ = PortOf(fd_, "TakenPort");
}

TakenPort::~TakenPort() { ::close(fd_); }

std::size_t TakenPort::Dialled() {
  for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++dialled_) ::close(c);
  return dialled_;
}

UnansweredPort::UnansweredPort() {
  fd_ = BindLoopback(0, true);
  if (fd_ >= 0 && ::listen(fd_, 0) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  port_ = PortOf(fd_, "UnansweredPort");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // Connections started and left pending until the backlog holds no more.
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) break;
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fill_.push_back(c);
  }
}

UnansweredPort::~UnansweredPort() {
  for (int c : fill_) ::close(c);
  ::close(fd_);
}

}  // namespace testsupport
