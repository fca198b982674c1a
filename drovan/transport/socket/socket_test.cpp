/*
 * Checks how Socket and ServerSocket treat addresses, on an io_context run by the test's own
 * thread. Bad addresses must be refused with the operation, network and address as the caller gave
 * them, and a bracketed host must be accepted.
 */
#include "drovan/transport/socket/socket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

namespace drovan::transport::socket {
namespace {

using namespace std::chrono_literals;

TEST(SocketAddress, FaultsAreRefusedInTheCallersWords) {
  boost::asio::io_context io;
  struct Case {
    bool listen;
    const char* addr;
    const char* err;
  };
  // A colon with nothing after it counts as a missing port, not an invalid one. 65536 is one past
  // the largest port.
  const Case cases[] = {
      {true, "127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {true, "127.0.0.1:", "listen tcp 127.0.0.1:: missing port in address"},
      // Once wrapped to port 34463.
      {true, "127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port"},
      {true, "127.0.0.1:x", "listen tcp 127.0.0.1:x: invalid port"},
      {false, "127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {false, "127.0.0.1:65536", "dial tcp 127.0.0.1:65536: invalid port"},
  };
  for (const auto& tc : cases) {
    Status st;
    if (tc.listen) {
      ServerSocket server(io.get_executor());
      st = server.Listen("tcp", tc.addr);
    } else {
      Socket client(io.get_executor());
      auto done =
          boost::asio::co_spawn(io, client.Dial("tcp", tc.addr, 1s), boost::asio::use_future);
      // run() leaves the context stopped once it is out of work, so the next dial needs a restart.
      io.restart();
      io.run();
      st = done.get();
    }
    ASSERT_FALSE(st.has_value()) << tc.addr;
    EXPECT_EQ(st.error().message(), tc.err);
  }
}

TEST(SocketAddress, ListensOnABracketedLoopback) {
  boost::asio::io_context io;
  ServerSocket server(io.get_executor());
  // Port 0 takes any free port, so only the host part can be compared below.
  ASSERT_TRUE(server.Listen("tcp", "[127.0.0.1]:0").has_value());
  EXPECT_TRUE(server.Addr().starts_with("127.0.0.1:")) << server.Addr();
}

}  // namespace
}  // namespace drovan::transport::socket
