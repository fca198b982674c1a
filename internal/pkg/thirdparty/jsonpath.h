// Reading single values out of a channel's JSON by key path ("data.openId"), for replies
// whose shape varies or that arrive with bytes after the value (a decrypted block with its
// PKCS#7 padding left in place). Error texts are fixed and never carry the parser's message
// or a value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"

namespace thirdparty::jsonpath {

// The first JSON value of `text` (leading white space skipped, bytes after it ignored);
// "invalid JSON" when none can be read.
runtime::Result<nlohmann::json> First(std::string_view text);

// The value at `path` (keys joined by "."; every step an object; "" is the root), nullptr
// when absent.
const nlohmann::json* Find(const nlohmann::json& root, std::string_view path);
// The text at `path`: "<path>: missing" (absent or null), "<path>: not a text".
runtime::Result<std::string> Str(const nlohmann::json& root, std::string_view path);
// The integer at `path`: "<path>: missing", "<path>: not an integer" (also a fraction or a
// number beyond 64 bits).
runtime::Result<std::int64_t> Int(const nlohmann::json& root, std::string_view path);

}  // namespace thirdparty::jsonpath
