// The channel adapters reach the shared stores through hooks of their own; start-up
// installs them once the stores are open.
#pragma once

#include "internal/pkg/runtime/error.h"

namespace app {

// Hands the opened business Redis and the application-info cache to the adapter frame; an
// error when a store is missing.
runtime::Status InstallAdapterStores();

}  // namespace app
