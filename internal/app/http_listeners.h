// The two HTTP listeners start-up opens beside the client listeners: metrics on
// `prometheus.port` and the process-wide route table on `http_port`. Neither stops the
// process when it cannot listen: the failure is logged and the server runs without it.
#pragma once

#include <cstdint>

#include "internal/pkg/runtime/error.h"

namespace app {

// Serves the metrics exposition at "/metrics" on every interface. The bound port.
runtime::Result<std::uint16_t> StartMetricsListener(std::uint16_t port);
// Serves server::Routes() on every interface. The bound port.
runtime::Result<std::uint16_t> StartHTTPListener(std::uint16_t port, std::uint64_t maxBodyBytes);

}  // namespace app
