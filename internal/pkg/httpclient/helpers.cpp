// Get, Post, PostMap and HTTPRequest: the general client.
#include "internal/pkg/httpclient/engine.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kSharedConnectLimit = 5s;
constexpr std::chrono::milliseconds kSharedHandshakeLimit = 10s;
// Atomic because a test may change a limit from its own thread while calls elsewhere read it. The
// two are loaded separately, so nothing ties a connect limit to the handshake limit set with it.
std::atomic<std::chrono::milliseconds> sharedConnectLimit{kSharedConnectLimit};
std::atomic<std::chrono::milliseconds> sharedHandshakeLimit{kSharedHandshakeLimit};

// The platform's default transport: proxy from the environment, shared connections.
Transport DefaultTransport() { return Transport{}; }

// A transport made for one call: no proxy from the environment, no connection reuse.
Transport OwnTransport() {
  Transport t;
  t.proxyFromEnvironment = false;
  t.reuseConnections = false;
  return t;
}

// Takes both arguments by value so that they live in the coroutine frame: the callers below return
// this task without awaiting it, and their own locals are gone when it runs.
Task<runtime::Result<std::string>> BodyOf200(Request req, Transport tr) {
  auto resp = co_await detail::Exchange(detail::Engine::Shared(), std::move(req), std::move(tr));
  if (!resp) co_return runtime::Fail(resp.error());
  // The status line itself becomes the error and the body is dropped, so a 204 fails with "204 No
  // Content" just as a 500 fails with its own line.
  if (resp->statusCode != 200) co_return runtime::Fail(resp->status);
  co_return std::move(resp->body);
}

}  // namespace

Task<runtime::Result<std::string>> Get(Context ctx, std::string apiUrl, Values parm, Values header,
                                       bool) {
  Request req("GET", BuildQueryURL(apiUrl, parm));
  req.header = std::move(header);
  req.ctx = ctx;
  return BodyOf200(std::move(req), DefaultTransport());
}

Task<runtime::Result<std::string>> Post(Context ctx, std::string apiUrl, std::string data,
                                        Values header, bool isHttps) {
  Request req("POST", std::move(apiUrl));
  req.header = std::move(header);
  req.body = std::move(data);
  req.ctx = ctx;
  // The flag only picks the transport; it does not alter the URL or its scheme.
  return BodyOf200(std::move(req), isHttps ? OwnTransport() : DefaultTransport());
}

Task<runtime::Result<std::string>> PostMap(Context ctx, std::string apiUrl, Values parm,
                                           Values header, bool isHttps) {
  Request req("POST", std::move(apiUrl));
  req.header = std::move(header);
  req.body = EncodeForm(parm);
  req.ctx = ctx;
  Transport tr = isHttps ? OwnTransport() : DefaultTransport();
  tr.streamBody = true;
  return BodyOf200(std::move(req), std::move(tr));
}

Task<runtime::Result<Response>> HTTPRequest(Request r) {
  // The shared client: 5 s to connect, then 10 s for a TLS handshake.
  Transport tr;
  // Read when the function is called, not when the task is awaited, since this function is not
  // itself a coroutine.
  tr.connectTimeout = sharedConnectLimit.load();
  tr.tlsHandshakeTimeout = sharedHandshakeLimit.load();
  return detail::Exchange(detail::Engine::Shared(), std::move(r), std::move(tr));
}

void SetSharedClientLimitsForTest(std::chrono::milliseconds connect,
                                  std::chrono::milliseconds tlsHandshake) {
  // Each limit is judged alone: (0, 2 s) restores 5 s for the connect and sets 2 s for the
  // handshake. A negative value counts as zero.
  sharedConnectLimit = connect.count() > 0 ? connect : kSharedConnectLimit;
  sharedHandshakeLimit = tlsHandshake.count() > 0 ? tlsHandshake : kSharedHandshakeLimit;
}

}  // namespace httpclient
