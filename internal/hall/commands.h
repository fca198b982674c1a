// The hall operations as the operator console calls them.
#pragma once

#include <memory>

#include "internal/cmdline/hallcmd.h"

namespace hall {

// Commands on the process-wide directory.
std::shared_ptr<cmdline::HallCommands> Commands();

}  // namespace hall
