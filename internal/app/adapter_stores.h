// The channel adapters reach the shared stores through hooks of their own; start-up
// installs them once the stores are open.
#pragma once

namespace app {

// Hands the business Redis and the application-info cache to the adapter frame.
void InstallAdapterStores();

}  // namespace app
