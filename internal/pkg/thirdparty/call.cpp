/*
 * Gives the adapters' outbound HTTP calls their deadline and passes them on to the shared client.
 * Every timeout goes through Deadline, where a process-wide test value replaces the caller's. Most
 * helpers carry the result as a context, while the pooled GET passes it as a plain duration.
 */
#include "internal/pkg/thirdparty/call.h"

#include <atomic>

namespace thirdparty {
namespace {

// Steady-clock ticks, where zero means that no test deadline is set. It is a lone value that
// publishes no other data, so relaxed access is enough.
std::atomic<std::chrono::steady_clock::rep> gTestTimeout{0};

// The test deadline when one is set, else `timeout`.
std::chrono::steady_clock::duration Deadline(std::chrono::steady_clock::duration timeout) {
  const auto test = gTestTimeout.load(std::memory_order_relaxed);
  return test != 0 ? std::chrono::steady_clock::duration(test) : timeout;
}

}  // namespace

httpclient::Context CallContext(std::chrono::steady_clock::duration timeout) {
  return httpclient::Context::WithTimeout(Deadline(timeout));
}

boost::asio::awaitable<runtime::Result<httpclient::Response>> CallFastGet(
    std::string apiUrl, httpclient::Values parm, httpclient::Values header,
    std::chrono::steady_clock::duration timeout) {
  httpclient::Request req;
  req.header = std::move(header);
  std::string url = httpclient::BuildQueryURL(apiUrl, parm);
  // The cast drops fractions of a millisecond: 4 s becomes 4000, and anything under 1 ms becomes
  // 0.
  co_return co_await httpclient::DefaultClient().DoRequestWithTimeout(
      std::move(url), std::move(req),
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline(timeout)));
}

void SetCallTimeoutForTest(std::chrono::steady_clock::duration timeout) {
  gTestTimeout.store(timeout.count(), std::memory_order_relaxed);
}

boost::asio::awaitable<runtime::Result<std::string>> CallGet(
    std::string apiUrl, httpclient::Values parm, httpclient::Values header,
    std::chrono::steady_clock::duration timeout) {
  co_return co_await httpclient::Get(CallContext(timeout), std::move(apiUrl), std::move(parm),
                                     std::move(header), true);
}

boost::asio::awaitable<runtime::Result<std::string>> CallPost(
    std::string apiUrl, std::string body, httpclient::Values header,
    std::chrono::steady_clock::duration timeout) {
  co_return co_await httpclient::Post(CallContext(timeout), std::move(apiUrl), std::move(body),
                                      std::move(header), true);
}

boost::asio::awaitable<runtime::Result<std::string>> CallPostForm(
    std::string apiUrl, httpclient::Values parm, httpclient::Values header,
    std::chrono::steady_clock::duration timeout) {
  co_return co_await httpclient::PostMap(CallContext(timeout), std::move(apiUrl), std::move(parm),
                                         std::move(header), true);
}

boost::asio::awaitable<runtime::Result<httpclient::Response>> CallDo(
    httpclient::Request req, std::chrono::steady_clock::duration timeout) {
  // A deadline already in the request is kept, even while a test deadline is set; only a request
  // without one gets its context from CallContext.
  if (!req.ctx.deadline) req.ctx = CallContext(timeout);
  co_return co_await httpclient::HTTPRequest(std::move(req));
}

}  // namespace thirdparty
