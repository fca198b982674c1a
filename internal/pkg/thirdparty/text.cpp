/*
 * Checks required values and shapes text that may carry credentials before it reaches errors or
 * logs. BodyForLog tests the nesting depth, then parses, then shows masked JSON, masked pairs, the
 * plain text or just a byte count. It shares MaskQuery with the query form of RedactPairs; the
 * predicate passed in makes the difference, a word search in one and an exact key list in the
 * other. No state is kept between calls.
 */
#include "internal/pkg/thirdparty/text.h"

#include <nlohmann/json.hpp>

#include "utils/codec.h"
#include "utils/json.h"

namespace thirdparty {
namespace {

constexpr std::string_view kMasked = "***";

// Exact and case-sensitive, unlike SecretKey: "Token" does not match a listed "token".
bool Listed(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Key words of credentials in a reply.
bool SecretKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A substring is enough, so "access_token" matches, and so does "design" through "sign".
  for (std::string_view word : {"token", "secret", "session_key", "sign", "ticket"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Nesting deeper than this is not a reply worth reading: it is shown by its size only, so
// masking and printing never recurse deeply.
constexpr int kMaxDepth = 64;

bool Shallow(std::string_view body) { return utils::JSONNestingAtMost(body, kMaxDepth); }

void MaskJSON(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A secret key hides its whole value, nested objects included; null stays visible, which
      // shows that no value came.
      if (SecretKey(it.key()) && !it->is_null()) {
        *it = kMasked;
      } else {
        MaskJSON(*it);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) MaskJSON(e);
  }
}

// Pairs split at "&", each at its first "="; masked where `secret` says.
template <class Pred>
std::string MaskQuery(std::string_view query, Pred secret) {
  std::string out;
  out.reserve(query.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const std::size_t eq = pair.find('=');
    // Only the first "=" splits, so "a=1&token=x=y" becomes "a=1&token=***". A pair without "=" is
    // copied unchanged.
    if (eq != std::string_view::npos && secret(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += kMasked;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

}  // namespace

runtime::Result<std::string> Require(const Params& params, std::string_view key,
                                     std::string_view text) {
  std::string v = params.Get(key);
  if (v.empty()) return runtime::Fail(std::string(text));
  return v;
}

runtime::Status RequireID(std::string_view id, std::string_view what) {
  if (id.empty()) return runtime::Fail("empty " + std::string(what));
  return runtime::Ok();
}

runtime::Status RequireID(std::int64_t id, std::string_view what) {
  if (id == 0) return runtime::Fail("empty " + std::string(what));
  return runtime::Ok();
}

std::string PrefixMd5(std::string_view prefix, std::string_view id) {
  return std::string(prefix) + utils::Md5Sum(id);
}

std::string NickOr(std::string nick, std::string_view fallback) {
  return nick.empty() ? std::string(fallback) : std::move(nick);
}

std::string CutBytes(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, n));
}

std::string MaskID(std::string_view id) {
  if (id.empty()) return {};
  // Four bytes or fewer would be shown whole by the prefix below; "abcde" gives "abcd…".
  if (id.size() <= 4) return "…";
  return std::string(id.substr(0, 4)) + "…";
}

std::string RedactPairs(const SignPairs& pairs, std::initializer_list<std::string_view> keys) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // After the first pair `out` holds at least "=", so this test works even when a key is empty.
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += Listed(k, keys) ? kMasked : std::string_view(v);
  }
  return out;
}

std::string RedactPairs(std::string_view query, std::initializer_list<std::string_view> keys) {
  return MaskQuery(query, [keys](std::string_view k) { return Listed(k, keys); });
}

std::string BodyForLog(std::string_view body) {
  std::string shown;
  if (!Shallow(body)) return "(" + std::to_string(body.size()) + " bytes)";
  // With exceptions off, malformed text yields a discarded value and falls through to the branches
  // below.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) {
    MaskJSON(parsed);
    // The replace handler puts U+FFFD for invalid UTF-8, where the default handler would throw.
    shown = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (body.find('=') != std::string_view::npos && body.find('{') == std::string_view::npos) {
    shown = MaskQuery(body, SecretKey);
  } else if (!SecretKey(body)) {
    shown = std::string(body);
  } else {
    // Neither JSON nor a form, yet naming a credential: nothing of it can be shown safely.
    shown = "(" + std::to_string(body.size()) + " bytes)";
  }
  // Cutting comes last: a body shortened before parsing would no longer be valid JSON and would
  // miss the masking by key.
  if (shown.size() > kBodyForLogBytes) shown.resize(kBodyForLogBytes);
  return shown;
}

}  // namespace thirdparty
