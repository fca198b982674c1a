// Private to the package: one curl multi handle driven by Asio on a strand.
#pragma once

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/pkg/httpclient/httpclient.h"

namespace httpclient::detail {

// The awaiting coroutine's completion handler, type-erased.
struct Waiter {
  virtual ~Waiter() = default;
  // Resumes the waiter on its own executor (never inline).
  virtual void Resume(CURLcode rc) = 0;
};

// One exchange: its easy handle and the buffers curl reads from and writes to.
struct Transfer {
  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  std::string body;  // request body
  std::size_t bodyOffset = 0;
  Response response;
  std::size_t maxBodyBytes = kMaxBodyBytes;
  bool tooLarge = false;
  PeerCheck allowPeer;
  bool peerRefused = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  // > 0: the engine ends the transfer when its TCP connect takes longer, and (tls > 0) when
  // the TLS handshake after it does; phaseTimedOut then names the phase.
  std::chrono::milliseconds tcpConnectLimit{0};
  std::chrono::milliseconds tlsHandshakeLimit{0};
  const char* phaseTimedOut = nullptr;
  std::optional<std::chrono::steady_clock::time_point> handshakeStart;
  std::function<void()> onHandshakeStart;  // set by the engine

  // Owned by the engine's strand once started.
  std::unique_ptr<Waiter> waiter;
  bool added = false;
  bool done = false;
};

class Engine {
 public:
  struct Settings {
    long maxConnects = 100;  // idle connections kept
  };
  explicit Engine(const Settings& s);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine of the default transport and the shared client, and the fast client's.
  // Both live as long as the process and run on runtime::Io().
  static Engine& Shared();
  static Engine& Fast();

  // Runs the prepared transfer; resumes the caller on its own executor. Cancelling the
  // awaiting operation removes the transfer and gives CURLE_ABORTED_BY_CALLBACK.
  boost::asio::awaitable<CURLcode> Perform(std::shared_ptr<Transfer> t);

  // For the easy handles of this engine (CURLOPT_CLOSESOCKETFUNCTION).
  static int CloseSocket(void* engine, curl_socket_t fd);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The parts of a URL (as curl reads it) that decide where a request goes.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // IPv6 in brackets, as in the URL
  std::uint16_t port = 0;  // the scheme's default when the URL names none
};
runtime::Result<ParsedURL> ParseURL(const std::string& wire);

// Builds the easy handle for `req` and runs it on `engine`.
boost::asio::awaitable<runtime::Result<Response>> Exchange(Engine& engine, Request req,
                                                           Transport transport);

}  // namespace httpclient::detail
