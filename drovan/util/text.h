// Small text helpers of the framework.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drovan::util {

// Peer text made safe for one log line: control bytes and backslash escaped
// (\n, \r, \t, \\, \xNN); everything else kept.
std::string EscapeControl(std::string_view text);

// The smallest power of two not below x (x itself when it is one; 1 for 0).
std::uint64_t Pow2roundup(std::uint64_t x);

}  // namespace drovan::util
