#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

// connect() to 127.0.0.1:port; 0 or the errno.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

TEST(Ports, ClosedPortRefusesAndCannotBeTaken) {
  const uint16_t port = ClosedPort();
  EXPECT_EQ(ClosedPort(), port);  // one for the process
  EXPECT_EQ(Dial(port), ECONNREFUSED);
  // A server binding it the way servers do (address reuse on) is refused.
  EXPECT_TRUE(PortHeld(port));
}

TEST(Ports, TakenPortCountsWhoDialledIt) {
  TakenPort taken;
  EXPECT_TRUE(PortHeld(taken.port()));
  EXPECT_EQ(taken.Dialled(), 0u);
  EXPECT_EQ(Dial(taken.port()), 0);
  EXPECT_EQ(Dial(taken.port()), 0);
  EXPECT_EQ(taken.Dialled(), 2u);
}

// A server binding the way listeners do (address reuse on) takes the reserved port and serves.
TEST(Ports, ReservedPortIsLeftToTheServerItIsFor) {
  ReservedPort reserved;
  EXPECT_EQ(Dial(reserved.port()), ECONNREFUSED);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(reserved.port());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(Dial(reserved.port()), 0);
  ::close(fd);
}

TEST(Ports, PortHeldOnlyWhileSomethingHoldsIt) {
  uint16_t port = 0;
  {
    TakenPort taken;
    port = taken.port();
    EXPECT_EQ(Dial(port), 0);  // a connection left behind in the kernel does not hold it
  }
  EXPECT_FALSE(PortHeld(port));
}

}  // namespace
}  // namespace testsupport
