// Digests and tolerant codings used for the login channels' APIs.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace utils {

// Lower-case hex MD5 of `text` (32 characters).
std::string Md5Sum(std::string_view text);
// Lower-case hex HMAC-SHA1 of `data` under `key` (40 characters).
std::string HashHmac(std::string_view data, std::string_view key);
// The raw 20 bytes of HMAC-SHA1 of `data` under `key`.
std::string HashHmacRaw(std::string_view data, std::string_view key);

// Standard base64 after completing missing padding. Never fails: on a corrupt input the
// bytes decoded before the fault are given. Line breaks are skipped.
std::string Base64Decode(std::string_view str);

// Query unescaping: "+" is a space, "%XX" its byte. "" on a malformed escape.
std::string UrlDecode(std::string_view str);
// Query unescaping with the error `invalid URL escape "%zz"` on a malformed escape.
runtime::Result<std::string> QueryUnescape(std::string_view str);
// Query escaping: everything but A-Z a-z 0-9 - _ . ~ as %XX, a space as "+".
std::string QueryEscape(std::string_view str);

// The signature base text of a parameter list: keys other than "sign", "encode" and "v"
// in byte order, pairs with empty values left out, values query-escaped after every space
// became "+" (so both a space and a plus end as %2B), joined as k=v with "&".
std::string MapToRawStr(std::vector<std::pair<std::string_view, std::string_view>> data);
template <class Map>
requires requires(const Map& m) {
  std::string_view(m.begin()->first);
  std::string_view(m.begin()->second);
}
std::string MapToRawStr(const Map& data) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(data.size());
  for (const auto& [k, v] : data) pairs.emplace_back(k, v);
  return MapToRawStr(std::move(pairs));
}

// A parsed query: every value of a key in arrival order.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;
struct ParsedQuery {
  QueryValues values;                   // every accepted pair, also when `error` is set
  std::optional<runtime::Error> error;  // the first error met
};
// Tolerant query parsing: pairs split on "&" only; a pair whose key has a bad escape is
// dropped (its error kept if first); a value with a bad escape is kept as written.
ParsedQuery ParseQuery(std::string_view query);

}  // namespace utils
