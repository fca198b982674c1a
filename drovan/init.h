// The process's RPC client, over the Nacos registry named by the drovan section of
// the main configuration. Creating it makes no request: nothing reaches Nacos
// before the first call.
#pragma once

#include <memory>

#include "configs/configs.h"
#include "drovan/client.h"

namespace drovan {

// The registry's error is returned as it is; start-up prefixes it ("init drovan: %s").
Result<std::shared_ptr<Client>> NewClientFromConfig(const configs::EntityDrovan& cfg);

}  // namespace drovan
