// The one list of channel adapters.
#pragma once

namespace thirdparty {

// Enters every channel adapter in the registry and its configuration callback in the
// channel configuration's callback table. Called once at start-up, before thirdparty.yaml
// is read.
void RegisterAll();

}  // namespace thirdparty
