// The client packs its frames with the substitution tables of the server's configuration.
#pragma once

#include <string>

#include "internal/pkg/runtime/error.h"

namespace loginclient {

// Installs the `pack_mix` tables of a loginsvr.yaml (the built-in pair stays when the file
// has no such section). An unreadable file or a bad table is an error naming it.
runtime::Status UsePackMix(const std::string& file);

}  // namespace loginclient
