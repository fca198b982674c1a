/*
 * Downloads the IP-group document for a server id and applies it to the process directory; each
 * failure names the id, the redacted URL and the cause.
 */
#include <fmt/format.h>

#include "internal/hall/hall.h"
#include "internal/pkg/httpclient/httpclient.h"

namespace hall {

// The document is small; a larger body means a misconfigured URL.
constexpr std::size_t kMaxDocumentBytes = 4u << 20;

boost::asio::awaitable<runtime::Status> Fetch(std::uint32_t id) {
  // This reference stays valid across the await below even if Init swaps the directory, since
  // replaced ones are retained.
  Directory& d = Default();
  if (d.settings().deployType == 1) co_return runtime::Ok();
  // With "/groups/%d" in the URL and id 42, the request goes to "/groups/42".
  std::string url = configs::FillPlaceholders(d.settings().hall.IPGroupURL, {std::to_string(id)});

  httpclient::Request req;
  req.url = url;
  req.ctx = httpclient::Context::WithTimeout(std::chrono::seconds(4));
  httpclient::Transport transport;
  transport.maxBodyBytes = kMaxDocumentBytes;
  auto resp = co_await httpclient::Do(std::move(req), transport);
  std::string shown = httpclient::RedactURL(url);
  if (!resp)
    co_return runtime::Fail(
        fmt::format("id:{}, url:{}, err:{}", id, shown, resp.error().message()));
  if (resp->statusCode != 200) {
    co_return runtime::Fail(fmt::format("id:{}, url:{}, err:{}", id, shown, resp->status));
  }
  if (auto applied = d.ApplyDocument(resp->body); !applied) {
    co_return runtime::Fail(
        fmt::format("id:{}, url:{}, err:{}", id, shown, applied.error().message()));
  }
  co_return runtime::Ok();
}

}  // namespace hall
