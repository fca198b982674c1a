/*
 * Checks address parsing, block matching and the choice of the client address with tables of texts
 * and expected results. Many rows sit just inside or just outside a block, so a prefix that is off
 * by one bit shows up. The GetRemoteIP table passes header texts and peer directly, while the last
 * test goes through the template overload with a map-backed request.
 */
#include "internal/pkg/utils/ip.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(IP2Long, Table) {
  struct Case {
    std::string in;
    // 0 is also the result for refused texts, so a row expecting 0 does not tell why the text was
    // turned down.
    std::int64_t out;
  };
  const Case cases[] = {
      {"1.2.3.4", 0x01020304},
      {"::ffff:1.2.3.4", 0x01020304},
      {"::FFFF:102:304", 0x01020304},
      {"255.255.255.255", 0xFFFFFFFFll},
      {"::1", 0},
      {"2001:db8::1", 0},
      {"1.2.3", 0},
      {"01.2.3.4", 0},
      {"1.2.3.4 ", 0},
      {"[::ffff:1.2.3.4]", 0},
      {"", 0},
      {"localhost", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pkgutils::IP2Long(c.in), c.out) << c.in;
}

TEST(IsK8SCheckHealthIPv4, RangeEndsIncluded) {
  const std::map<std::string, bool> cases = {
      {"100.64.0.1", true},   {"100.127.255.254", true},
      {"100.100.1.1", true},  {"::ffff:100.64.0.1", true},
      {"100.64.0.0", false},  {"100.127.255.255", false},
      {"100.128.0.0", false}, {"10.0.0.1", false},
      {"::1", false},         {"junk", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(pkgutils::IsK8SCheckHealthIPv4(ip), want) << ip;
}

TEST(ParseCIDR, FormsAndErrors) {
  auto net = pkgutils::ParseCIDR("10.1.2.3/8");  // host bits are cleared
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*pkgutils::ParseIP("10.200.0.1")));
  EXPECT_FALSE(net->Contains(*pkgutils::ParseIP("11.0.0.1")));
  // Without a slash the block is a single address, so even the neighbour ending in .8 is outside.
  auto one = pkgutils::ParseCIDR("203.0.113.7");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->Contains(*pkgutils::ParseIP("203.0.113.7")));
  EXPECT_FALSE(one->Contains(*pkgutils::ParseIP("203.0.113.8")));
  auto v6 = pkgutils::ParseCIDR("fd00::/8");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*pkgutils::ParseIP("fd12::1")));
  // An IPv4 address is stored with a zero first byte, so it cannot match a block that begins with
  // 0xfd.
  EXPECT_FALSE(v6->Contains(*pkgutils::ParseIP("10.0.0.1")));
  // IPv4 /0 still keeps the 96 mapped bits: it takes in all IPv4 addresses, while an IPv6 one
  // lacks that prefix.
  auto all = pkgutils::ParseCIDR("0.0.0.0/0");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains(*pkgutils::ParseIP("8.8.8.8")));
  EXPECT_FALSE(all->Contains(*pkgutils::ParseIP("2001:db8::1")));
  // The rows cover a prefix above 32 or 128, a missing, non-numeric or negative one, and texts
  // without a valid address.
  for (const char* bad :
       {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "10.0.0/8", "", "::1/129", "10.0.0.0/-1"}) {
    auto r = pkgutils::ParseCIDR(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid CIDR address: ") + bad);
  }
  // The padded second entry is trimmed and accepted, so the error names the third one.
  const std::vector<std::string> list = {"10.0.0.0/8", " 192.168.1.1 ", "bogus"};
  auto parsed = pkgutils::ParseTrustedProxies(list);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "invalid CIDR address: bogus");
}

TEST(TrustedProxies, DefaultList) {
  const auto& d = pkgutils::DefaultTrustedProxies();
  for (const char* ip : {"127.0.0.1", "::1", "10.9.8.7", "172.16.0.1", "172.31.255.255",
                         "192.168.3.4", "100.64.0.1", "100.127.0.9", "[::1]", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(pkgutils::IsTrustedProxy(d, ip)) << ip;
  }
  for (const char* ip : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "192.169.0.1", "::2", "x"}) {
    EXPECT_FALSE(pkgutils::IsTrustedProxy(d, ip)) << ip;
  }
}

TEST(IsPublicIP, SpecialBlocksAndTheirEdges) {
  // Several rows repeat blocked IPv4 addresses in IPv6 spelling: 64:ff9b::a00:1 carries 10.0.0.1.
  // 64:ff9b:1::808:808 is outside the NAT64 /96, so the public address in its tail does not count.
  // 4000::1 lies just past 2000::/3.
  const char* notPublic[] = {
      "0.0.0.0",        "127.0.0.1",        "127.255.255.255", "10.0.0.1",
      "10.255.255.255", "172.16.0.1",       "172.31.255.255",  "192.168.0.1",
      "100.64.0.1",     "100.100.100.200",  "169.254.169.254", "192.0.0.8",
      "192.0.2.1",      "198.18.0.1",       "198.51.100.7",    "203.0.113.9",
      "224.0.0.1",      "239.255.255.250",  "240.0.0.1",       "255.255.255.255",
      "::",             "::1",              "::127.0.0.1",     "::ffff:127.0.0.1",
      "::ffff:10.0.0.1", "::ffff:169.254.169.254", "::ffff:0:10.0.0.1", "fc00::1",
      "fd00:ec2::254",  "fe80::1",          "fec0::1",         "ff02::1",
      "64:ff9b::7f00:1", "64:ff9b::a00:1",  "64:ff9b:1::808:808", "100::1",
      "2001::1",        "2001:db8::1",      "2002:7f00:1::1",  "3fff::1",
      "5f00::1",        "4000::1",          "1::1"};
  // The parse result is dereferenced unchecked, so a row must be a valid address text.
  for (const char* t : notPublic) EXPECT_FALSE(pkgutils::IsPublicIP(*pkgutils::ParseIP(t))) << t;
  const char* isPublic[] = {"8.8.8.8",         "1.1.1.1",        "9.255.255.255",
                            "11.0.0.0",        "172.15.255.255", "172.32.0.0",
                            "100.63.255.255",  "100.128.0.0",    "169.253.255.255",
                            "192.167.255.255", "223.255.255.255", "::ffff:8.8.8.8",
                            "64:ff9b::808:808", "2606:4700::1111", "2001:200::1",
                            "3ffe::1"};
  for (const char* t : isPublic) EXPECT_TRUE(pkgutils::IsPublicIP(*pkgutils::ParseIP(t))) << t;
}

TEST(GetRemoteIP, TrustedAndUntrustedPeers) {
  struct Case {
    std::string xff, realIP, remote, want;
  };
  const Case cases[] = {
      // Untrusted peer: headers ignored, the port removed.
      {"1.1.1.1", "2.2.2.2", "8.8.8.8:5000", "8.8.8.8"},
      {"", "", "8.8.8.8:5000", "8.8.8.8"},
      {"1.1.1.1", "", "[2001:db8::1]:443", "[2001:db8::1]"},
      {"", "", "8.8.8.8", "8.8.8.8"},
      // Trusted peer: the right-most entry that is not one of our proxies.
      {"1.1.1.1", "", "127.0.0.1:1234", "1.1.1.1"},
      {"6.6.6.6, 1.1.1.1", "", "10.0.0.2:80", "1.1.1.1"},  // 6.6.6.6 was sent by the client
      {"6.6.6.6, 1.1.1.1, 10.0.0.5 ,192.168.1.1", "", "10.0.0.2:80", "1.1.1.1"},
      {"10.0.0.7, 10.0.0.5", "", "10.0.0.2:80", "10.0.0.7"},  // all trusted: the left-most
      {"garbage, 10.0.0.5", "", "10.0.0.2:80", "garbage"},
      {" , ", "3.3.3.3", "10.0.0.2:80", "3.3.3.3"},
      {"", " 3.3.3.3 ", "[::1]:80", "3.3.3.3"},
      {"", "", "10.0.0.2:80", "10.0.0.2"},
      {"2001:db8::9", "", "[::1]:80", "2001:db8::9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pkgutils::GetRemoteIP(c.xff, c.realIP, c.remote, pkgutils::DefaultTrustedProxies()),
              c.want)
        << c.xff << " | " << c.realIP << " | " << c.remote;
  }
  // With no trusted proxies configured, headers never count.
  EXPECT_EQ(pkgutils::GetRemoteIP("1.1.1.1", "2.2.2.2", "127.0.0.1:80", {}), "127.0.0.1");
}

TEST(GetRemoteIP, ReadsHeadersOfARequestObject) {
  struct FakeRequest {
    // std::less<> allows a lookup by string_view without building a string.
    std::map<std::string, std::string, std::less<>> headers;
    std::string_view operator[](std::string_view name) const {
      auto it = headers.find(name);
      // A missing header reads as an empty view, which GetRemoteIP treats as absent.
      return it == headers.end() ? std::string_view() : std::string_view(it->second);
    }
  };
  const FakeRequest r{{{"X-Forwarded-For", "5.5.5.5"}, {"X-Real-IP", "4.4.4.4"}}};
  EXPECT_EQ(pkgutils::GetRemoteIP(r, "127.0.0.1:9", pkgutils::DefaultTrustedProxies()), "5.5.5.5");
  EXPECT_EQ(pkgutils::GetRemoteIP(r, "9.9.9.9:9", pkgutils::DefaultTrustedProxies()), "9.9.9.9");
}

}  // namespace
