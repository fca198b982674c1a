// The HTTP/1.1 server shared by the client WebSocket listener, the second HTTP listener and
// the metrics listener, and the route table they serve.
//
// A route table maps exact paths to handlers; the method is not looked at. A table may also
// have an upgrade handler: it takes "/" and every path no route takes, and accepts only
// WebSocket upgrades there (anything else is refused with 400). Tables are filled before any
// listener starts and only read afterwards.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace server {

using HeaderField = std::pair<std::string, std::string>;

// One decoded request.
struct HTTPRequest {
  std::string method;
  std::string target;                // as sent: path and query
  std::string path;                  // target before "?", percent-decoded
  std::string rawQuery;              // target after "?", as sent
  std::string host;                  // the Host header
  std::string remoteAddr;            // TCP peer, "ip:port" ("[ip6]:port")
  int version = 11;                  // 10 or 11
  std::vector<HeaderField> headers;  // in arrival order, names as sent
  std::string body;

  // The first value of a header (names match in any letter case); "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Header(name), for helpers written against r["Name"].
  std::string_view operator[](std::string_view name) const { return Header(name); }
  std::vector<std::string_view> Values(std::string_view name) const;
};

// What a handler answers. A status of 0 is 200; a non-empty body without a Content-Type of
// the handler's own is labelled "text/plain; charset=utf-8".
struct HTTPResponse {
  int status = 0;
  std::vector<HeaderField> headers;
  std::string body;

  // Replaces every header of that name.
  void SetHeader(std::string_view name, std::string value);
  void Write(std::string_view text) { body.append(text); }
};

using HTTPHandler = std::function<boost::asio::awaitable<void>(const HTTPRequest&, HTTPResponse&)>;

class WebSocketConn;  // websocket.h
// Runs an upgraded connection; the connection ends when the handler returns.
using UpgradeHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocketConn>, const HTTPRequest&)>;

class RouteTable {
 public:
  // Enters `path` (exact match); a later entry for the same path replaces the earlier one.
  void Handle(std::string path, HTTPHandler handler);
  // The WebSocket upgrade on "/" and on every path without a route of its own.
  void HandleUpgrade(UpgradeHandler handler);

  const HTTPHandler* Find(std::string_view path) const;
  const UpgradeHandler* Upgrade() const { return upgrade_ ? &*upgrade_ : nullptr; }
  std::vector<std::string> Paths() const;

 private:
  std::map<std::string, HTTPHandler, std::less<>> routes_;
  std::optional<UpgradeHandler> upgrade_;
};

// The process-wide table served by the `ws_port` listener and the second HTTP listener.
RouteTable& Routes();

inline constexpr std::uint64_t kDefaultMaxBodyBytes = 64 * 1024;
// The whole header block (request line included). Beyond it the request gets 431 and its
// connection is closed. Kept well below the 64 KiB a single field may hold in the parser, and
// small enough that one logged copy of a client's headers stays a reasonable line.
inline constexpr std::size_t kMaxHeaderBytes = 16 << 10;

struct HTTPServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 0;  // 0: any free port (see Port())
  std::uint64_t maxBodyBytes = kDefaultMaxBodyBytes;
  // From accept (or from the first byte of a later request) to the end of its body.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(30);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
  // Writing one response.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // Graceful shutdown: requests in progress get this long to finish.
  std::chrono::milliseconds shutdownTimeout = std::chrono::seconds(15);
  std::size_t wsReadMessageMax = 1 << 20;
};

// One listening server. Thread-safe; every connection runs on a strand of its own.
class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
 public:
  // `routes` must outlive the server.
  static std::shared_ptr<HTTPServer> New(boost::asio::any_io_executor ex, const RouteTable& routes,
                                         HTTPServerOptions opt);
  ~HTTPServer();

  // Binds and listens. Error: the system's text ("bind: Address already in use").
  runtime::Status Listen();
  // The bound port (after Listen).
  std::uint16_t Port() const;
  // Serves until Shutdown has finished (success) or the listener fails (error). Accept
  // errors are retried with back-off. Listens first when Listen was not called.
  boost::asio::awaitable<runtime::Status> Serve();
  // Graceful shutdown, returns at once (idempotent): stops listening, closes idle
  // connections, lets requests in progress finish for up to `shutdownTimeout`, then closes
  // what is left. Upgraded connections are neither waited for nor closed.
  void Shutdown();
  bool ShuttingDown() const;
  // Connections the server still tracks (not upgraded ones).
  std::size_t Connections() const;

  struct Impl;

 private:
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Response status text for the few codes the server answers itself.
std::string_view StatusText(int status);

}  // namespace server
