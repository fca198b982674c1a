// The KT signed GET of the user-info services: three "X-KT-" headers (an application
// identity, a timestamp, a nonce) and "X-KT-Signature", the MD5 of
//   "GET" + the headers sorted by name as name:value + path + "?" + the query sorted by name
//   as name=value joined by "&" + secret
// over the client's values unescaped; on the wire the query keeps that order, its values
// query-escaped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/sign.h"

namespace thirdparty {

struct KTRequest {
  std::string url;       // the address before "?"
  std::string signPath;  // the path in the signed text
  SignPairs headers;     // identity, "X-KT-Timestamp", "X-KT-Nonce"
  SignPairs query;
  std::string secret;
  bool upperHex = false;  // the signature in upper-case hex
};

inline constexpr std::string_view kKTSignature = "X-KT-Signature";

// The X-KT-Signature value.
std::string KTSignature(const KTRequest& req);

// The signed GET; status 200 gives the body. A failure gives
// "get failed, url: %v, header: %v, error: %v" with the address without its query and the
// headers with the signature masked.
boost::asio::awaitable<runtime::Result<std::string>> KTGet(const KTRequest& req);

}  // namespace thirdparty
