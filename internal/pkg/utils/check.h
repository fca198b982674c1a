// Pattern checks of the request handlers.
#pragma once

#include <string_view>

#include "utils/strings.h"

namespace pkgutils {

using utils::CheckString;
// Phone-number check of the account requests (its pattern differs from utils::CheckPhone;
// only the first alternative is anchored and nothing at the end).
bool CheckPhone(std::string_view phone);

}  // namespace pkgutils
