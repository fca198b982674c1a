// Fuzz target of the URL-style request reader: a message-22 body (key, URL, a zero byte and
// the query) read as the router reads it, and the masked forms its log lines carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "api/other/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const api::other::WebRequest r = api::other::DecodeWebRequest(std::span(data, size));
  if (!r.err && r.URIParams.empty()) std::abort();  // segment 0 is always there
  (void)api::other::MaskedParams(r.RawParams);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)api::other::MaskedQuery(text);
  (void)api::other::SplitSegments(api::other::StripScheme(text));
  return 0;
}
