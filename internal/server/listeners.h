// The client listeners: TCP on `tcp_port` and the HTTP server on `ws_port`, whose upgrade
// path ("/" and every path without a route) carries the packet protocol over WebSocket.
// Every accepted connection becomes a gprotocol::Socket with a fresh GUID, the configured
// read time-out, no heartbeat task and the client hooks.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/runtime/error.h"
#include "internal/server/http_server.h"

namespace server {

// Plain settings (mapped from the main configuration by start-up).
struct ListenerOptions {
  std::string address;  // "" = every interface
  std::uint16_t tcpPort = 0;
  std::uint16_t wsPort = 0;
  std::chrono::steady_clock::duration timeout{};  // read deadline of client connections; 0 = none
  // Peers whose proxy headers are believed (CIDR texts or single addresses).
  std::vector<std::string> trustedProxies = DefaultTrustedProxyTexts();
  std::uint64_t httpMaxBodyBytes = kDefaultMaxBodyBytes;

  static std::vector<std::string> DefaultTrustedProxyTexts();
};

// Called when the `ws_port` server ends other than by Stop (it cannot listen, or its
// listener failed): the process must stop. The default writes the error to the standard
// error stream and exits with status 1.
using FatalHandler = std::function<void(const runtime::Error&)>;

// The client address of a WebSocket upgrade: only when the TCP peer is a trusted proxy,
// the first comma-separated item of "X-Real_ip", else the client of "X-Forwarded-For"
// (the right-most entry that is no trusted proxy); otherwise the peer's address
// ("0.0.0.0" when unknown).
std::string WsClientAddress(const HTTPRequest& r, const std::vector<std::string>& trusted);

// The request headers as a JSON object of name to values, credentials shown as "***"
// (Authorization, Cookie, and names containing token, secret, key or sign).
std::string RedactedHeaders(const HTTPRequest& r);

class Listeners {
 public:
  Listeners(boost::asio::any_io_executor ex, RouteTable& routes, ListenerOptions opt,
            FatalHandler fatal = {});
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Opens the TCP listener (its error is returned: the process must stop), then registers
  // the WebSocket upgrade on `routes` and serves `ws_port` from a task of its own.
  runtime::Status Start();
  // Once (later calls do nothing): closes the TCP listener and starts the graceful
  // shutdown of the `ws_port` server; returns at once, from any thread. Open client
  // connections stay.
  void Stop();
  // Waits (at most `limit`) until the `ws_port` server has finished its shutdown; false
  // when it has not. Blocks: not for the event-loop threads.
  bool WaitStopped(std::chrono::milliseconds limit) const;

  std::uint16_t TCPPort() const;
  std::uint16_t WSPort() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The second HTTP listener (`http_port`): serves `routes` from a task of its own; a failure
// to listen or serve is logged and otherwise ignored.
std::shared_ptr<HTTPServer> StartHTTPListener(boost::asio::any_io_executor ex,
                                              const RouteTable& routes, HTTPServerOptions opt);

// The process-wide listeners on runtime::Io() and Routes().
runtime::Status Start(const ListenerOptions& opt, FatalHandler fatal = {});
void Stop();
bool WaitStopped(std::chrono::milliseconds limit);

}  // namespace server
