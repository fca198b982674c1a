// "host:port" addresses as the settings and the peers write them.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace utils {

struct HostPort {
  std::string_view host;  // without the brackets of "[v6]"; empty for ":port"
  std::uint16_t port = 0;
};

enum class HostPortFault {
  MissingPort,  // no ":", or nothing after the last one
  InvalidPort,  // not decimal digits, or above 65535
};

// The host is everything before the last ":" ("::1:80" is host "::1"); brackets around the
// whole host are dropped. Port 0 is left to the caller (listening on it picks a free port).
std::expected<HostPort, HostPortFault> SplitHostPort(std::string_view addr);

// The fault as a dial or listen error words it: "missing port in address", "invalid port".
std::string_view HostPortFaultText(HostPortFault fault);

}  // namespace utils
