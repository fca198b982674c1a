// Outbound HTTP(S): libcurl's multi interface driven by the process event loop, so a
// request never ties up a thread. Every call is a coroutine that may be awaited on any
// executor; the transfers themselves run on runtime::Io(), which the process starts.
// Certificates and host names are always verified.
//
// Error texts never carry a URL's query or user information.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/httpclient/url.h"
#include "internal/pkg/runtime/error.h"

namespace httpclient {

template <class T>
using Task = boost::asio::awaitable<T>;

// Largest response body accepted.
inline constexpr std::size_t kMaxBodyBytes = 8u << 20;

// What a call is bound to: its deadline. Cancellation also reaches a call through the
// awaiting coroutine's cancellation slot (`co_await (Get(...) || timer.async_wait(...))`).
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::steady_clock::duration d) {
    return Context{std::chrono::steady_clock::now() + d};
  }
};

// Response header fields in arrival order; lookups ignore letter case.
class Header {
 public:
  void Add(std::string name, std::string value);
  // The first value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK": the code, a space and the reason phrase
  Header header;
  std::string body;
};

// Request and Transport declare a constructor on purpose: g++ 12 destroys an aggregate
// temporary twice when it stands inside a co_await expression (`co_await Do(Request{...})`).
struct Request {
  Request() = default;
  Request(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}

  std::string method = "GET";
  std::string url;
  Values header;  // set under the canonical name of each key, replacing
  std::string body;
  Context ctx;
};

// A peer address: 16 bytes, IPv4 in IPv4-mapped form.
using PeerAddress = std::array<std::uint8_t, 16>;
// Decides whether a socket may connect to (address, port).
using PeerCheck = std::function<bool(const PeerAddress&, std::uint16_t)>;

// The settings of the client an exchange goes through.
struct Transport {
  Transport() = default;

  std::chrono::milliseconds connectTimeout{30000};  // TCP connect (and TLS handshake, see below)
  // > 0: connectTimeout bounds the TCP connect alone and the TLS handshake gets this long
  // after it; 0: connectTimeout covers both.
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  std::chrono::milliseconds timeout{0};             // the whole exchange; 0: none
  bool followRedirects = true;                      // at most 10, http and https only
  bool proxyFromEnvironment = true;                 // http_proxy, https_proxy, no_proxy
  bool reuseConnections = true;
  bool http2 = true;        // offered over TLS
  bool streamBody = false;  // body sent without a declared length (chunked on HTTP/1.1)
  std::size_t maxBodyBytes = kMaxBodyBytes;
  std::string caFile;  // trusted roots; "" = the process setting (SetTLSCAFile)
  // "address:port" (IPv6 in brackets) to connect to instead of resolving the URL's host;
  // the host still names the TLS peer and the Host field. "" = resolve.
  std::string connectTo;
  // Every connection's peer must pass this before the socket is made; none = any peer.
  PeerCheck allowPeer;
};

// Trusted root certificates (PEM file) for every HTTPS call; "" = the system's.
// Set at start-up, before the first call.
void SetTLSCAFile(std::string path);
std::string TLSCAFile();

// One exchange; any status is a success. A deadline of `req.ctx` gives
// `Method "url": context deadline exceeded`, a `transport.timeout` gives "timeout".
Task<runtime::Result<Response>> Do(Request req, Transport transport);

// GET of apiUrl with the unescaped query of `parm` (BuildQueryURL); status 200 gives the body,
// any other the status line as the error. `isHttps` has no effect.
Task<runtime::Result<std::string>> Get(Context ctx, std::string apiUrl, Values parm, Values header,
                                       bool isHttps);
// POST of `data` as it is, with its length.
Task<runtime::Result<std::string>> Post(Context ctx, std::string apiUrl, std::string data,
                                        Values header, bool isHttps);
// POST of `parm` as a form (EncodeForm), streamed without a declared length.
Task<runtime::Result<std::string>> PostMap(Context ctx, std::string apiUrl, Values parm,
                                           Values header, bool isHttps);
// A request the caller built, through the shared client (5 s to connect, then 10 s for a
// TLS handshake); any status is a success.
Task<runtime::Result<Response>> HTTPRequest(Request r);
// Replaces the shared client's connect and TLS handshake limits (tests); zeros restore them.
void SetSharedClientLimitsForTest(std::chrono::milliseconds connect,
                                  std::chrono::milliseconds tlsHandshake);

// The pooled fast client: redirects not followed, connections kept per host, a bound on
// the requests in flight (callers beyond it wait for a slot without limit).
struct Options {
  std::chrono::milliseconds Timeout{5000};
  int Concurrency = 1024;
};
using Option = std::function<void(Options&)>;

class Client {
 public:
  explicit Client(const Options& o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` to `url` (method GET unless set). The slot is taken first; the
  // time-out counts from then.
  Task<runtime::Result<Response>> DoRequestWithTimeout(std::string url, Request req,
                                                       std::chrono::milliseconds timeout);
  std::chrono::milliseconds timeout() const { return timeout_; }
  int concurrency() const { return concurrency_; }

 private:
  struct Slots;
  std::chrono::milliseconds timeout_;
  int concurrency_;
  std::unique_ptr<Slots> slots_;
};

// Defaults 5 s and 1024 slots; options applied in order (a concurrency below 1 is 1).
std::shared_ptr<Client> NewClient(const std::vector<Option>& opts = {});
// The process's client (defaults), used by FastGet.
Client& DefaultClient();

// GET through DefaultClient with a 4-second time-out; any status is a success.
Task<runtime::Result<Response>> FastGet(std::string apiUrl, Values parm, Values header);

}  // namespace httpclient
