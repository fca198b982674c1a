/*
 * Builds the signed query text of an RPC-style API call. The common and the call's own parameters
 * are gathered, sorted and percent-encoded into one canonical query; that text is wrapped with the
 * HTTP method, signed with HMAC-SHA1, and the signature is appended last. Signing and sending
 * share the same string, so a caller must send the result unchanged and with the method it was
 * signed for.
 */
#include "internal/pkg/cloudsign/cloudsign.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "utils/codec.h"

namespace cloudsign {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

std::string Base64(std::string_view raw) {
  // Four characters for each started group of 3 bytes: a 20-byte SHA-1 MAC gives 4 * (22 / 3) =
  // 28. EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // The bytes must be unsigned: 0xE4 then splits into 14 and 4 and gives "%E4", where a negative
  // char would index outside kHex.
  for (const unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string CanonicalQuery(Pairs pairs) {
  // Sorting works on the raw keys, before encoding, and pairs with equal keys keep their given
  // order. {b=2, a=1 x} becomes "a=1%20x&b=2".
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += PercentEncode(k);
    out.push_back('=');
    out += PercentEncode(v);
  }
  return out;
}

std::string StringToSign(std::string_view method, std::string_view canonicalQuery) {
  std::string out(method);
  out += "&";
  out += PercentEncode("/");
  out += "&";
  // Values are encoded a second time here: a ":" is already "%3A" in the query and becomes "%253A"
  // in the text to sign.
  out += PercentEncode(canonicalQuery);
  return out;
}

std::string Signature(std::string_view stringToSign, std::string_view secret) {
  std::string key(secret);
  key.push_back('&');
  return Base64(utils::HashHmacRaw(stringToSign, key));
}

std::string Timestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The "Z" in the format below is a literal, so the broken-down time has to be UTC, not local
  // time.
  gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string NewNonce() {
  unsigned char raw[16];
  // Without the secure source a nonce could repeat and let a captured request be replayed.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("cloudsign: no random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string SignedQuery(std::string_view method, const Call& call, const Credential& cred,
                        std::string_view nonce, std::chrono::system_clock::time_point now) {
  Pairs pairs = {
      {"AccessKeyId", cred.AccessKeyID},
      {"Action", call.Action},
      {"Format", "JSON"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", std::string(nonce)},
      {"SignatureVersion", "1.0"},
      {"Timestamp", Timestamp(now)},
      {"Version", call.Version},
  };
  if (!call.RegionID.empty()) pairs.emplace_back("RegionId", call.RegionID);
  pairs.insert(pairs.end(), call.Params.begin(), call.Params.end());
  std::string query = CanonicalQuery(std::move(pairs));
  // Signed before "&Signature=" is added, because the signature does not cover itself.
  const std::string sig = Signature(StringToSign(method, query), cred.AccessKeySecret);
  query += "&Signature=";
  // Base64 can hold "+", "/" and "=", which would change meaning in a query if left bare.
  query += PercentEncode(sig);
  return query;
}

}  // namespace cloudsign
