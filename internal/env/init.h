// The shared-store start-up: opens the shared clients in a fixed order and starts the
// services that live on them. Runs once on the start-up task, after the main
// configuration is installed and before the upstream links are dialled.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/pkg/runtime/error.h"

namespace env {

// Application Redis, business Redis, the Kafka producer (with a `kafka` section), MySQL
// (with a `mysql` section), the WeChat token keeper, the test users, the application-info
// cache, the per-address registration counter, the account-merge writer and the RPC
// client. The first step that fails stops it; what earlier steps opened stays open.
boost::asio::awaitable<runtime::Status> Init();

}  // namespace env
