/*
 * Runs a table of addresses through SplitHostPort, comparing host and port on success and the
 * fault on failure. The failing rows separate an absent port from one that is present but
 * unreadable or too large.
 */
#include "utils/hostport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using utils::HostPortFault;

TEST(SplitHostPort, Table) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: the split fails with `fault`
    std::uint16_t port;
    std::optional<HostPortFault> fault;
  };
  // In "[::1]" the text after the last colon is "1]", which is not a decimal number, so the fault
  // is InvalidPort and not MissingPort.
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", 6379, {}},
      {"center.local:80", "center.local", 80, {}},
      {"[::1]:8080", "::1", 8080, {}},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", 1, {}},
      {"::1:9000", "::1", 9000, {}},  // an unbracketed IPv6 host ends at the last colon
      {":443", "", 443, {}},
      {"[]:443", "", 443, {}},
      {"host:0", "host", 0, {}},
      {"host:65535", "host", 65535, {}},
      {"host:00080", "host", 80, {}},
      {"127.0.0.1", nullptr, 0, HostPortFault::MissingPort},
      {"host:", nullptr, 0, HostPortFault::MissingPort},
      {"", nullptr, 0, HostPortFault::MissingPort},
      {"[::1]", nullptr, 0, HostPortFault::InvalidPort},  // the last colon is inside
      {"host:65536", nullptr, 0, HostPortFault::InvalidPort},
      {"host:99999999999999999999", nullptr, 0, HostPortFault::InvalidPort},
      {"host:-1", nullptr, 0, HostPortFault::InvalidPort},
      {"host:+80", nullptr, 0, HostPortFault::InvalidPort},
      {"host: 80", nullptr, 0, HostPortFault::InvalidPort},
      {"host:http", nullptr, 0, HostPortFault::InvalidPort},
      {"host:80/x", nullptr, 0, HostPortFault::InvalidPort},
  };
  for (const auto& tc : cases) {
    const auto hp = utils::SplitHostPort(tc.addr);
    // Failing rows stop here, because reading host or port from a result without a value is
    // undefined.
    if (tc.host == nullptr) {
      ASSERT_FALSE(hp.has_value()) << tc.addr;
      EXPECT_EQ(hp.error(), *tc.fault) << tc.addr;
      continue;
    }
    // The message is only evaluated when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(hp.has_value()) << tc.addr << ": " << utils::HostPortFaultText(hp.error());
    EXPECT_EQ(hp->host, tc.host) << tc.addr;
    EXPECT_EQ(hp->port, tc.port) << tc.addr;
  }
}

}  // namespace
