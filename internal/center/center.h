// The upstream links: this server registers with the platform's center, which names
// its identity and its parent server, then registers with the parent. Both links live
// for the whole process; a closed link ends the process (there is no reconnect).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/center/context.h"
#include "internal/center/handlers.h"
#include "internal/center/records.h"
#include "internal/pkg/runtime/error.h"

namespace center {

// Dials and registers the center link, then the parent link (one attempt each), from
// the installed configuration. Start-up wraps a failure as "center.Init:".
boost::asio::awaitable<runtime::Status> Init();

// The service name lookup used when `local_name` is empty: asked with the application
// name (`drovan.app_name`) and a deadline, answers the name. Installed by start-up
// once the RPC client exists; without one, registration fails with a clear error.
using NameLookup = std::function<boost::asio::awaitable<runtime::Result<std::string>>(
    std::string appName, std::chrono::seconds deadline)>;
void SetNameLookup(NameLookup lookup);

// The name under which this server registers.
boost::asio::awaitable<runtime::Result<std::string>> getServiceName();

// How a closed link ends the process: after `pause` (2 to 4 s by default) `terminate`
// is called with 255, unless shutdown has begun by then. The default terminate flushes
// the log and leaves without running static destructors.
struct LinkEnd {
  std::function<std::chrono::milliseconds()> pause;
  std::function<void(int)> terminate;
};
// An empty member keeps the default; setting also arms the end again (tests).
void SetLinkEnd(LinkEnd end);
// Called by the shutdown path: a link closing from now on no longer ends the process.
void DisarmLinkEnd();

// Waits and sizes of the links (defaults: 3 s connect, 20 s register reply, 1 MiB socket
// buffers).
struct LinkOptions {
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds registerWait{20000};
  int socketBuffer = 1 << 20;
};
void SetLinkOptions(const LinkOptions& opt);

// Reads the center's register reply into the context (exposed for tests).
runtime::Status decodeMsgRegisterServerReply(std::string_view name,
                                             std::span<const std::uint8_t> body);

}  // namespace center
