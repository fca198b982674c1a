// JSON string literals as the platform's Go encoders write them: "<", ">", "&", U+2028
// and U+2029 escaped, control bytes as \u00xx, and every byte that is not valid UTF-8
// written as \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// One JSON string (with its quotes) in that escaping.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace utils
