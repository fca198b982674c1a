/*
 * Cuts an address at its last colon and parses what follows as the port; the returned host is a
 * view into the caller's text, which must outlive it.
 */
#include "utils/hostport.h"

#include "utils/decimal.h"

namespace utils {

std::expected<HostPort, HostPortFault> SplitHostPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) {
    return std::unexpected(HostPortFault::MissingPort);
  }
  const auto port = ParseDecimal<std::uint16_t>(addr.substr(colon + 1));
  if (!port) return std::unexpected(HostPortFault::InvalidPort);
  std::string_view host = addr.substr(0, colon);
  // For ":443" the host is empty and front() would be undefined, so the size is tested first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{host, *port};
}

std::string_view HostPortFaultText(HostPortFault fault) {
  return fault == HostPortFault::MissingPort ? "missing port in address" : "invalid port";
}

}  // namespace utils
