// Small text rules every adapter shares: required parameters, account names, nicknames,
// and the masked forms of credentials in errors and logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/sign.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty {

// The first value of `key`; missing or empty fails with `text` (the adapter's exact text):
//   auto uid = Require(params, "uid", "param(uid) is required");
//   if (!uid) co_return Failed(uid.error());
runtime::Result<std::string> Require(const Params& params, std::string_view key,
                                     std::string_view text);
// An id from a channel's reply: "" (or, for a numeric id, 0) fails with "empty <what>".
runtime::Status RequireID(std::string_view id, std::string_view what);
runtime::Status RequireID(std::int64_t id, std::string_view what);

// prefix + the lower-case hexadecimal MD5 of `id`.
std::string PrefixMd5(std::string_view prefix, std::string_view id);
// `nick` when it is not empty, else `fallback`.
std::string NickOr(std::string nick, std::string_view fallback);
// The first `n` bytes (a character may be cut).
std::string CutBytes(std::string_view text, std::size_t n);

// An id that is also a credential, as it may be shown: its first 4 bytes and "…"; an id of
// at most 4 bytes shows only "…", an empty one "".
std::string MaskID(std::string_view id);

// Values that never show in a text: "k=v" pairs joined by "&", the value of every pair whose
// key is one of `keys` shown as "***". The second form takes a query or form text.
std::string RedactPairs(const SignPairs& pairs, std::initializer_list<std::string_view> keys);
std::string RedactPairs(std::string_view query, std::initializer_list<std::string_view> keys);

// A channel's reply as it may be logged or shown in an error: at most 512 bytes, and in a
// JSON reply or a form every value under a key containing "token", "secret", "session_key",
// "sign" or "ticket" (in any letter case) shown as "***".
inline constexpr std::size_t kBodyForLogBytes = 512;
std::string BodyForLog(std::string_view body);

}  // namespace thirdparty
