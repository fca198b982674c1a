// Requests of the cloud services' RPC-style APIs (phone-number authentication, SMS): the
// common parameters and the HMAC-SHA1 signature over the sorted, percent-encoded query.
//
//   cloudsign::Credential cred{id, secret};
//   cloudsign::Call call{.Action = "GetMobile", .Version = "2017-05-25", .RegionID = "cn-hangzhou",
//                        .Params = {{"AccessToken", token}}};
//   std::string query = cloudsign::SignedQuery("GET", call, cred, cloudsign::NewNonce(),
//                                             std::chrono::system_clock::now());
//   // "https://<endpoint>/?" + query goes on the wire exactly as it is.
//
// The secret enters only the HMAC key; it is never part of a text given back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloudsign {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Credential {
  std::string AccessKeyID;
  std::string AccessKeySecret;  // a secret
};

// One operation of a service.
struct Call {
  std::string Action;
  std::string Version;
  std::string RegionID;  // left out when empty
  Pairs Params;          // the operation's own parameters
};

// The signing rule's encoding: A-Z a-z 0-9 "-" "_" "." "~" stay, every other byte is %XX
// with upper-case digits (a space is %20, never "+").
std::string PercentEncode(std::string_view s);

// The pairs sorted by key (byte order), keys and values percent-encoded, joined as
// "k=v" with "&".
std::string CanonicalQuery(Pairs pairs);

// method + "&" + PercentEncode("/") + "&" + PercentEncode(canonicalQuery).
std::string StringToSign(std::string_view method, std::string_view canonicalQuery);

// Standard base64 of HMAC-SHA1 of `stringToSign` under secret + "&".
std::string Signature(std::string_view stringToSign, std::string_view secret);

// "2006-01-02T15:04:05Z" of `t` in UTC.
std::string Timestamp(std::chrono::system_clock::time_point t);

// 16 bytes from the secure random source as 32 lower-case hexadecimal digits.
std::string NewNonce();

// The common parameters (Format JSON, Version, AccessKeyId, SignatureMethod HMAC-SHA1,
// SignatureVersion 1.0, SignatureNonce, Timestamp, Action, RegionId when set) and the
// call's own, as the canonical query with "&Signature=" + its percent-encoded signature
// appended: the query text to send.
std::string SignedQuery(std::string_view method, const Call& call, const Credential& cred,
                        std::string_view nonce, std::chrono::system_clock::time_point now);

}  // namespace cloudsign
