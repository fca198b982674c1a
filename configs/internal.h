// Pieces shared by the loaders of this folder.
#pragma once

#include <string>
#include <string_view>

#include "configs/configs.h"

namespace configs::detail {

// Init's two halves of Install: the record first (channel callbacks may read it), the
// checked pack_mix tables last.
void StoreOpt(EnvOpt opt);

}  // namespace configs::detail
