// The one JSON reader of request bodies and outside channels' replies: decodes a document
// into fixed records, as the platform's Go peers decode theirs.
//
//   struct Reply { int code = 0; std::string msg; struct { std::string openid; } data; } r;
//   auto st = DecodeRecord(body, {{"code", &r.code}, {"msg", &r.msg},
//                                 {"data", {{"openid", &r.data.openid}}}});
//
// The document is one JSON value with blanks around it; trailing bytes fail. Object keys
// are taken in document order and matched to a field by exact name, else without regard to
// ASCII letter case; a later key on the same field overwrites. Unknown keys are ignored, a
// missing key or a null leaves the field as it was, and a value of another JSON type fails
// the whole decoding: integers take only in-range integer literals (no fraction, exponent,
// or sign for unsigned fields), bools only true/false, texts only strings. Invalid UTF-8
// and unpaired surrogate escapes in strings read as U+FFFD. Error texts name the field,
// the types or the byte position, never a value.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace utils {

struct Field;
using Fields = std::vector<Field>;

struct Field {
  using Target = std::variant<std::string*, bool*, std::uint8_t*, std::int32_t*, std::int64_t*,
                              std::uint16_t*, std::uint32_t*, std::uint64_t*, double*,
                              std::vector<std::string>*, nlohmann::json*, Fields>;

  Field(std::string_view k, std::string* p) : key(k), target(p) {}
  Field(std::string_view k, bool* p) : key(k), target(p) {}
  Field(std::string_view k, std::uint8_t* p) : key(k), target(p) {}
  Field(std::string_view k, std::int32_t* p) : key(k), target(p) {}
  Field(std::string_view k, std::int64_t* p) : key(k), target(p) {}
  Field(std::string_view k, std::uint16_t* p) : key(k), target(p) {}
  Field(std::string_view k, std::uint32_t* p) : key(k), target(p) {}
  Field(std::string_view k, std::uint64_t* p) : key(k), target(p) {}
  Field(std::string_view k, double* p) : key(k), target(p) {}
  Field(std::string_view k, std::vector<std::string>* p) : key(k), target(p) {}
  // Any JSON value, kept as decoded (integer literals as integers).
  Field(std::string_view k, nlohmann::json* p) : key(k), target(p) {}
  // A nested object read with its own fields.
  Field(std::string_view k, Fields nested) : key(k), target(std::move(nested)) {}

  std::string_view key;
  Target target;
};

// Decodes `body` (a JSON object, or null which changes nothing) into the fields.
runtime::Status DecodeRecord(std::string_view body, const Fields& fields);
// The same for a value already parsed.
runtime::Status DecodeRecord(const nlohmann::json& value, const Fields& fields);

// Whether the document is the literal null (blanks around it allowed).
bool IsJSONNull(std::string_view body);

}  // namespace utils
