// Process start-up and shutdown: the subsystems come up in a fixed order and the first
// step that fails stops the process with that step's prefixed error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "internal/pkg/runtime/error.h"

namespace app {

struct Options {
  std::string mainFile = "loginsvr.yaml";  // relative: beside the executable
  std::string thirdPartyFile = "thirdparty.yaml";
};

// Fills the process-wide registries (packet handlers, route messages, channel adapters,
// HTTP routes). Runs once, before Start.
void Register();

// The start-up sequence; the error carries the failing step's prefix ("configs.Init:...").
boost::asio::awaitable<runtime::Status> Start(Options opt = {});

// Stops the client listeners (a second call does nothing), then flushes the log.
void Stop();

// Queued account-merge rows are written and buffered user events handed to Kafka before the
// process leaves (each a bounded wait).
void FlushRecords();

}  // namespace app
