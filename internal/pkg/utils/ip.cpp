/*
 * Parses IPv4 and IPv6 texts into one 16-byte form and answers questions about them: ranges, block
 * membership, public reachability and the client address of a request. Because IPv4 is held as
 * IPv4-mapped IPv6, one prefix comparison in IPNet::Contains serves both families. ParseCIDR
 * builds the blocks for the proxy lists and the non-public table, and GetRemoteIP asks the proxy
 * list whether the forwarded headers count. The constant blocks and bounds are built on first use
 * and only read afterwards.
 */
#include "internal/pkg/utils/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "utils/trim.h"

namespace pkgutils {

namespace {

bool IsV4Mapped(const IPBytes& ip) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

// The peer address up to its last ":".
std::string_view PeerHost(std::string_view remoteAddr) {
  const std::size_t colon = remoteAddr.rfind(':');
  return colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon);
}

std::optional<IPBytes> ParseHost(std::string_view host) {
  // A peer such as "[::1]" arrives with its brackets, which ParseIP refuses; they are removed only
  // as a pair.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return ParseIP(host);
}

// Bounds of the health-check range, set once.
const IPBytes& HealthLow() {
  static const IPBytes v = *ParseIP("100.64.0.1");
  return v;
}
const IPBytes& HealthHigh() {
  static const IPBytes v = *ParseIP("100.127.255.254");
  return v;
}

// Blocks that are never public, as CIDR texts (IPv4 ones match IPv4-mapped addresses).
constexpr std::string_view kNotPublic[] = {
    "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",
    "169.254.0.0/16",  "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",
    "192.88.99.0/24",  "192.168.0.0/16",  "198.18.0.0/15",   "198.51.100.0/24",
    "203.0.113.0/24",  "224.0.0.0/4",     "240.0.0.0/4",     "2001::/23",
    "2001:db8::/32",   "2002::/16",       "3fff::/20",
};

const std::vector<IPNet>& NotPublicNets() {
  static const std::vector<IPNet> nets = [] {
    std::vector<IPNet> out;
    // The result is dereferenced without a check, so each text in the table must be a valid block.
    for (auto t : kNotPublic) out.push_back(*ParseCIDR(t));
    return out;
  }();
  return nets;
}

}  // namespace

std::optional<IPBytes> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a zero-terminated string, which a view does not promise.
  const std::string s(text);
  IPBytes out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::int64_t IP2Long(std::string_view ip) {
  const auto parsed = ParseIP(ip);
  if (!parsed || !IsV4Mapped(*parsed)) return 0;
  const auto& b = *parsed;
  return std::int64_t{b[12]} << 24 | std::int64_t{b[13]} << 16 | std::int64_t{b[14]} << 8 | b[15];
}

bool IsK8SCheckHealthIPv4(std::string_view ip) {
  const auto parsed = ParseIP(ip);
  if (!parsed || !IsV4Mapped(*parsed)) return false;
  // std::array compares from the first byte on, which for network-order addresses is the numeric
  // order.
  return *parsed >= HealthLow() && *parsed <= HealthHigh();
}

bool IPNet::Contains(const IPBytes& ip) const {
  int bits = prefix;
  for (std::size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    // `addr` is compared unmasked, so a block built by hand with host bits set could fail to match
    // its own addresses.
    if ((ip[i] & mask) != addr[i]) return false;
  }
  return true;
}

runtime::Result<IPNet> ParseCIDR(std::string_view text) {
  auto bad = [&] { return runtime::Fail("invalid CIDR address: " + std::string(text)); };
  const std::size_t slash = text.find('/');
  const auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return bad();
  const bool v4 = IsV4Mapped(*ip) && text.substr(0, slash).find(':') == std::string_view::npos;
  const int maxBits = v4 ? 32 : 128;
  int bits = maxBits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // from_chars stops at the first character it cannot use and accepts a minus sign, so both the
    // end pointer and the range are tested: "8x" and "-1" are refused.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || bits < 0 ||
        bits > maxBits) {
      return bad();
    }
  }
  IPNet net;
  // The 96 bits in front of a mapped IPv4 address join the prefix: /8 is held as 104.
  net.prefix = v4 ? bits + 96 : bits;
  int left = net.prefix;
  for (std::size_t i = 0; i < 16; ++i, left -= 8) {
    const std::uint8_t mask = left >= 8   ? 0xFF
                              : left <= 0 ? 0
                                          : static_cast<std::uint8_t>(0xFF << (8 - left));
    net.addr[i] = (*ip)[i] & mask;
  }
  return net;
}

runtime::Result<TrustedProxies> ParseTrustedProxies(std::span<const std::string> texts) {
  TrustedProxies out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto net = ParseCIDR(utils::TrimSet(t, utils::kSpaceTab));
    // The first text that fails ends the parse, so a partial list is never returned.
    if (!net) return runtime::Fail(net.error());
    out.push_back(*net);
  }
  return out;
}

const TrustedProxies& DefaultTrustedProxies() {
  static const TrustedProxies nets = [] {
    TrustedProxies out;
    for (auto t : kDefaultTrustedProxies) out.push_back(*ParseCIDR(t));
    return out;
  }();
  return nets;
}

bool IsTrustedProxy(const TrustedProxies& trusted, std::string_view ip) {
  const auto parsed = ParseHost(ip);
  // Text that is not an address counts as untrusted, which GetRemoteIP relies on for odd header
  // entries.
  if (!parsed) return false;
  for (const auto& net : trusted) {
    if (net.Contains(*parsed)) return true;
  }
  return false;
}

std::string GetRemoteIP(std::string_view xForwardedFor, std::string_view xRealIP,
                        std::string_view remoteAddr, const TrustedProxies& trusted) {
  const std::string_view peer = PeerHost(remoteAddr);
  if (!IsTrustedProxy(trusted, peer)) return std::string(peer);

  // Walk from the right: entries added by our own proxies are skipped, the first other
  // one is the client as the outermost trusted proxy saw it.
  std::string_view leftmost;
  std::string_view rest = xForwardedFor;
  while (!rest.empty()) {
    const std::size_t comma = rest.rfind(',');
    const std::string_view entry = utils::TrimSet(
        comma == std::string_view::npos ? rest : rest.substr(comma + 1), utils::kSpaceTab);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    // Blank entries, as in "a,,b", neither end the walk nor become the left-most entry.
    if (entry.empty()) continue;
    // An entry that does not parse also ends the walk here and is returned as written, so the
    // result need not be a valid address.
    if (!IsTrustedProxy(trusted, entry)) return std::string(entry);
    leftmost = entry;
  }
  if (!leftmost.empty()) return std::string(leftmost);

  const std::string_view realIP = utils::TrimSet(xRealIP, utils::kSpaceTab);
  if (!realIP.empty()) return std::string(realIP);
  return std::string(peer);
}

bool IsPublicIP(const IPBytes& ip) {
  static const IPNet kGlobalUnicast = *ParseCIDR("2000::/3");
  static const IPNet kNat64 = *ParseCIDR("64:ff9b::/96");
  // The last four bytes carry the IPv4 address: 64:ff9b::7f00:1 is judged as 127.0.0.1. The
  // recursion stops after one step because the mapped form lies outside this block.
  if (kNat64.Contains(ip)) {
    IPBytes v4{};
    v4[10] = v4[11] = 0xFF;
    std::memcpy(v4.data() + 12, ip.data() + 12, 4);
    return IsPublicIP(v4);
  }
  // Mapped IPv4 addresses lie outside 2000::/3 and need their own way past this test; the table
  // below then decides for both families.
  if (!IsV4Mapped(ip) && !kGlobalUnicast.Contains(ip)) return false;
  for (const auto& net : NotPublicNets()) {
    if (net.Contains(ip)) return false;
  }
  return true;
}

}  // namespace pkgutils
