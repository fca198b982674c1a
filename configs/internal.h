// Pieces shared by the loaders of this folder.
#pragma once

#include <string>
#include <string_view>

#include "configs/configs.h"

namespace configs::detail {

// A name that is not absolute is taken in the directory of the running executable.
std::string ConfPath(std::string_view name);
// Prints "path: <path>" to standard output and gives the file's text ("" when unreadable).
std::string ReadTextFile(const std::string& path);

// Init's two halves of Install: the record first (channel callbacks may read it), the
// checked pack_mix tables last.
void StoreOpt(EnvOpt opt);
void StorePackMixTables(const PackMixTables* tables);

}  // namespace configs::detail
