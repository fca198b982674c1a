// UTF-8 code point reading and writing shared by the text helpers.
#pragma once

#include "internal/pkg/runtime/utf8.h"

namespace utils {

using runtime::AppendRune;
using runtime::DecodedRune;
using runtime::DecodeRune;
using runtime::kReplacementChar;

}  // namespace utils
