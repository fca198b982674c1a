// HTTP keep-alive load: `concurrency` connections, each sending its share of `requests`
// POSTs of one body to one path of the target, one at a time, reusing the connection. With
// `cpID` set every request is signed for the content-provider caller check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/loginclient/options.h"
#include "tools/loginclient/stats.h"

namespace loginclient {

struct HttpLoadReport {
  Figures open;      // connects
  Figures requests;  // answered 200 with an accepted body ("ok", or a JSON status 0)
  Figures refused;   // answered 200 with another body (also counted as failed requests)
};

// `path` with the caller check's parameters added: cpid, nonce, ts and the hex HMAC-SHA256
// under `secret` of the signature base text (the query's first values in key order, a line
// feed, the hex SHA-256 of `body`).
std::string CpSignedTarget(std::string_view path, std::string_view cpID, std::string_view secret,
                           std::string_view body, std::string_view nonce, std::int64_t ts);

HttpLoadReport RunHttpLoad(const Options& o);

}  // namespace loginclient
