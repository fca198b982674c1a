// Outside channels' JSON replies are read with the one JSON reader of utils.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/pkg/runtime/error.h"
#include "utils/json_reader.h"

namespace thirdparty {

using utils::DecodeRecord;
using utils::Field;
using utils::Fields;

// The code of a reply, read into `code` as a JSON value: a reply without one accepts nothing
// ("unmarshal error: <key>: missing" when absent or null, "...: not an integer" for any other
// kind). A code beyond int64 wraps and so stays non-zero.
runtime::Result<std::int64_t> ReplyCode(const nlohmann::json& code, std::string_view key);

}  // namespace thirdparty
