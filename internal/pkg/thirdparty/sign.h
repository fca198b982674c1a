// Signature base strings of the channel adapters. Base strings use the client's values
// unescaped; values are query-escaped or JSON-encoded only where they go on the wire.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace thirdparty {

using SignPairs = std::vector<std::pair<std::string, std::string>>;

struct JoinOptions {
  std::string_view pairSep = "&";
  std::string_view kvSep = "=";
  bool skipEmpty = false;  // leave out pairs whose value is empty
};

// "k=v" pairs in the given order, values unescaped.
std::string JoinPairs(const SignPairs& pairs, JoinOptions opt = {});
// The same with the keys in byte order (a stable sort: equal keys keep their order).
std::string SortedJoin(SignPairs pairs, JoinOptions opt = {});
// Keys in byte order, values query-escaped (space as "+"), pairs joined by "&": a form body
// or query whose order is part of a signature.
std::string SortedQuery(SignPairs pairs);
// The parts joined without separators.
std::string Concat(std::initializer_list<std::string_view> parts);

}  // namespace thirdparty
