/*
 * Sends a GET that carries its own signature. KTSignature joins the method, headers, path, query
 * and secret into one text and hashes it; KTGet puts that hash among the headers, appends the
 * query to the address and awaits CallGet. The caller gets either the body or one error that names
 * the address and the headers. KTGet holds `req` by reference, so the request must outlive the
 * awaited call.
 */
#include "internal/pkg/thirdparty/ktsign.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/pkg/httpclient/url.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/digest.h"
#include "utils/codec.h"

namespace thirdparty {
namespace {

// The headers as an error shows them, in name order: "map[name:value ...]".
std::string HeadersForLog(const httpclient::Values& header) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : header) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += k == kKTSignature ? std::string_view("***") : std::string_view(v);
  }
  return out + "]";
}

}  // namespace

std::string KTSignature(const KTRequest& req) {
  // The "?" is signed even when the query has no entries, and the path comes from signPath, not
  // from url.
  const std::string text = Concat({"GET", SortedJoin(req.headers, {.pairSep = "", .kvSep = ":"}),
                                   req.signPath, "?", SortedJoin(req.query), req.secret});
  return req.upperHex ? Md5Upper(text) : utils::Md5Sum(text);
}

boost::asio::awaitable<runtime::Result<std::string>> KTGet(const KTRequest& req) {
  httpclient::Values header(req.headers.begin(), req.headers.end());
  header.insert_or_assign(std::string(kKTSignature), KTSignature(req));
  std::string url = req.url + "?" + SortedQuery(req.query);
  httpclient::Values noParams;
  // The call consumes this copy; `header` stays whole for the error text.
  httpclient::Values sent = header;
  auto body = co_await CallGet(std::move(url), std::move(noParams), std::move(sent));
  if (!body) {
    co_return runtime::Fail(fmt::format("get failed, url: {}, header: {}, error: {}",
                                        httpclient::RedactURL(req.url), HeadersForLog(header),
                                        body.error().message()));
  }
  co_return std::move(*body);
}

}  // namespace thirdparty
