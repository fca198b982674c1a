// IPv4 numbers, the platform's health-check range, trusted proxies and the client
// address of an HTTP request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace pkgutils {

// 16-byte form of an address; IPv4 as IPv4-mapped IPv6.
using IPBytes = std::array<std::uint8_t, 16>;

// A dotted IPv4 or an IPv6 text (no zone, no brackets); none for anything else.
std::optional<IPBytes> ParseIP(std::string_view text);

// The four octets of a dotted IPv4 text or of an IPv4-mapped IPv6 text, first octet most
// significant; 0 for any other text.
std::int64_t IP2Long(std::string_view ip);

// True when `ip` is an IPv4 (or IPv4-mapped) address in 100.64.0.1 .. 100.127.255.254.
bool IsK8SCheckHealthIPv4(std::string_view ip);

// An address block; IPv4 blocks are held in their IPv4-mapped form.
struct IPNet {
  IPBytes addr{};  // host bits cleared
  int prefix = 0;  // in bits of the 16-byte form
  bool Contains(const IPBytes& ip) const;
};
using TrustedProxies = std::vector<IPNet>;

// "a.b.c.d/n", "x::y/n", or a single address. Error: `invalid CIDR address: <text>`.
runtime::Result<IPNet> ParseCIDR(std::string_view text);
runtime::Result<TrustedProxies> ParseTrustedProxies(std::span<const std::string> texts);
// Loopback, 10/8, 172.16/12, 192.168/16 and 100.64/10: the default of `trusted_proxies`.
inline constexpr std::array<std::string_view, 6> kDefaultTrustedProxies = {
    "127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10"};
const TrustedProxies& DefaultTrustedProxies();
bool IsTrustedProxy(const TrustedProxies& trusted, std::string_view ip);

// Whether an address is reachable on the public internet: false for unspecified, loopback,
// private, shared (CGNAT), link-local (the cloud metadata address among them), multicast,
// documentation, benchmarking and reserved IPv4 blocks, in IPv4-mapped form too, and for every
// IPv6 address outside global unicast (unique-local, link-local, site-local, multicast,
// IPv4-compatible and -translated forms) or in its special blocks (2001::/23, documentation,
// 6to4); a NAT64 address counts as the IPv4 address it carries.
bool IsPublicIP(const IPBytes& ip);

// The client address of an HTTP request that came from `remoteAddr` ("host:port").
// The proxy headers count only when the direct peer is a trusted proxy: then the
// right-most "X-Forwarded-For" entry that is not a trusted proxy (the left-most entry when
// all are), else "X-Real-IP", else the peer. An untrusted peer gives its own address:
// `remoteAddr` up to its last ":" (IPv6 keeps its brackets), or whole without ":".
std::string GetRemoteIP(std::string_view xForwardedFor, std::string_view xRealIP,
                        std::string_view remoteAddr, const TrustedProxies& trusted);
// The same for a request object whose headers are read with r["Name"] (Beast fields).
template <class Request>
std::string GetRemoteIP(const Request& r, std::string_view remoteAddr,
                        const TrustedProxies& trusted) {
  return GetRemoteIP(std::string_view(r["X-Forwarded-For"]), std::string_view(r["X-Real-IP"]),
                     remoteAddr, trusted);
}

}  // namespace pkgutils
