// Package-private: the process-wide Env the start-up steps fill.
#pragma once

#include "internal/env/env.h"

namespace env::detail {
Env& Instance();
}
