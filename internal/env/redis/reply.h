// A Redis reply as a plain value, copied out of hiredis's reply tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace env::redis {

struct Reply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;           // Status, Error and String
  std::int64_t integer = 0;  // Integer
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::Nil; }
};

// The error text of a missing key or field.
inline constexpr std::string_view kNil = "redis: nil";
inline bool IsNil(const runtime::Error& e) { return e.message() == kNil; }

// A Redis error reply becomes an error; other replies pass through.
runtime::Result<Reply> CheckReply(Reply r);
runtime::Result<Reply> CheckReply(runtime::Result<Reply> r);

// Text of a String or Status reply; Nil gives the kNil error.
runtime::Result<std::string> AsString(runtime::Result<Reply> r);
// Integer reply (or a String holding a decimal integer).
runtime::Result<std::int64_t> AsInteger(runtime::Result<Reply> r);

}  // namespace env::redis
