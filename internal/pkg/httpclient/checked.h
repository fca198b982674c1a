// GET of an address that someone outside named (a player's avatar picture): the host is
// resolved once, every address must pass the caller's check, and the connection goes only to
// the first checked address, so a second lookup cannot move it. No redirects, no proxy, no
// reused connection, and the body is read only up to its limit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/httpclient/httpclient.h"

namespace httpclient {

// Whether a resolved address may be fetched from.
using AddressCheck = std::function<bool(const PeerAddress&)>;

// http and https only; status 200 gives the body, any other the status line as the error.
// The context's deadline covers the lookup too. A refused address gives
// `Get "<url>": address <ip> refused` without any connection.
Task<runtime::Result<std::string>> GetChecked(Context ctx, std::string url, AddressCheck check,
                                              std::size_t maxBodyBytes);

// Host name lookup: (host, port) → addresses, in the resolver's order.
using Lookup = std::function<Task<runtime::Result<std::vector<PeerAddress>>>(
    std::string host, std::uint16_t port, Context ctx)>;
// The system resolver (getaddrinfo), bounded by the context's deadline.
Task<runtime::Result<std::vector<PeerAddress>>> SystemLookup(std::string host, std::uint16_t port,
                                                             Context ctx);
// Replaces the lookup of GetChecked (tests: names that resolve where the test says); nullptr
// restores the system resolver.
void SetLookupForTest(Lookup lookup);

// "1.2.3.4" or "::1".
std::string AddressText(const PeerAddress& ip);

}  // namespace httpclient
