// JSON string literals as the platform's Go encoders write them: "<", ">", "&", U+2028
// and U+2029 escaped, control bytes as \u00xx, and every byte that is not valid UTF-8
// written as \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// One JSON string (with its quotes) in that escaping.
void AppendJSONString(std::string& out, std::string_view s);

// True when no array or object in text lies more than maxDepth levels deep (brackets
// inside strings do not count). A cheap look before parsing a peer's document into
// values that are printed or compared recursively.
bool JSONNestingAtMost(std::string_view text, int maxDepth);

}  // namespace utils
