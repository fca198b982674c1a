/*
 * Builds the texts that get signed. JoinPairs does the joining, and the sorted forms order their
 * own copy of the pairs first.
 */
#include "internal/pkg/thirdparty/sign.h"

#include <algorithm>

#include "utils/codec.h"

namespace thirdparty {
namespace {

void SortByKey(SignPairs& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

std::string JoinPairs(const SignPairs& pairs, JoinOptions opt) {
  std::string out;
  // Tracks written pairs, not visited ones: with skipEmpty, a="" then b=1 gives "b=1" without a
  // leading separator.
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (opt.skipEmpty && v.empty()) continue;
    if (!first) out += opt.pairSep;
    first = false;
    out += k;
    out += opt.kvSep;
    out += v;
  }
  return out;
}

std::string SortedJoin(SignPairs pairs, JoinOptions opt) {
  SortByKey(pairs);
  return JoinPairs(pairs, opt);
}

std::string SortedQuery(SignPairs pairs) {
  SortByKey(pairs);
  // Escaping follows sorting because it can change byte order: "a-" precedes "a/", yet "a%2F"
  // precedes "a-".
  for (auto& [k, v] : pairs) {
    k = utils::QueryEscape(k);
    v = utils::QueryEscape(v);
  }
  return JoinPairs(pairs);
}

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

}  // namespace thirdparty
