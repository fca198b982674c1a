// HttpFake: a loopback HTTP or HTTPS server standing in for an outside service.
//
//   testsupport::HttpFake fake;                           // HTTP on 127.0.0.1:<free port>
//   testsupport::HttpFake tls({.tls = true});             // HTTPS, certificate of TestCA::Shared()
//   fake.Route("GET", "/v1/ping", {.status = 200, .body = "pong"});
//   fake.Route("POST", "/v1/echo", [](const HttpRequest& r) { return HttpReply{.body = r.body}; });
//   fake.Redirect("GET", "/old", "/new");
//   ... point the client at fake.BaseUrl() (and at TestCA::Shared().caFile() for HTTPS) ...
//   EXPECT_EQ(fake.Requests().at(0).Header("content-type"), "application/json");
//
// Routes match method and path (the target without its query); method "*" matches any, and
// the route ("*", "*") answers whatever no other route does. A later
// Route for the same method and path replaces the earlier one. HEAD falls back to the GET route
// and answers its headers without the body. Unmatched requests get 404 "no route". Keep-alive
// and chunked request bodies work as HTTP/1.1 says. Every request is recorded before it is
// answered. Handlers and delays run on the fake's own thread; a delay holds only its own
// connection. Thread-safe: routes may be changed and requests read while clients talk to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

class TestCA;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;   // "GET"
  std::string target;   // "/path?query"
  std::string path;     // "/path"
  std::string query;    // "query" (without '?')
  HttpHeaders headers;  // as received, in order
  std::string body;     // decoded (chunked bodies joined)
  bool keepAlive = true;

  // The first header of that name (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  HttpHeaders headers;  // Content-Length is set from body
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool close = false;                  // close the connection after this reply
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct HttpFakeOptions {
  bool tls = false;
  const TestCA* ca = nullptr;  // HTTPS certificate source; nullptr: TestCA::Shared()
  std::chrono::milliseconds handshakeDelay{0};  // HTTPS: wait this long before each handshake
};

class HttpFake {
 public:
  explicit HttpFake(HttpFakeOptions options = {});  // listening when it returns
  ~HttpFake();                                      // closes every connection, joins its thread
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  void Route(std::string method, std::string path, HttpReply reply);
  void Route(std::string method, std::string path, HttpHandler handler);
  // Forgets every route (requests then get 404 "no route").
  void ClearRoutes();
  // Answers `status` with "Location: location".
  void Redirect(std::string method, std::string path, std::string location, int status = 302);

  const std::string& host() const;  // "127.0.0.1"
  uint16_t port() const;
  bool tls() const;
  // "http://127.0.0.1:port" or "https://127.0.0.1:port".
  std::string BaseUrl() const;
  // BaseUrl() with the host "localhost" (the certificate names both).
  std::string LocalhostUrl() const;

  std::vector<HttpRequest> Requests() const;
  std::size_t RequestCount() const;
  // Waits until at least `count` requests were recorded (bounded; false on time-out), for
  // clients that send in the background.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearRequests();
  // Connections accepted so far (a keep-alive client reuses one).
  std::size_t ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
