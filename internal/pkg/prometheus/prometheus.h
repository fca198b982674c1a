// Request metrics of the login server: one registry of its own with five metrics, of
// which the latency histogram is fed by the request handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/prometheus/metrics.h"
#include "internal/pkg/runtime/error.h"

namespace prom {

inline constexpr std::uint16_t kDefaultPort = 36524;
inline constexpr std::string_view kMetricsPath = "/metrics";

// Called once by start-up with prometheus.namespace, prometheus.subsystem, run_mode and
// prometheus.open; later calls change nothing (they give the first call's result). An
// invalid namespace is an error. Serving Exposition() on the port is the caller's part.
runtime::Status Init(std::string_view ns, std::string_view subsystem, std::string_view m, bool o);
// Init with the host label taken from `host` instead of the outbound address.
runtime::Status InitWithHost(std::string_view ns, std::string_view subsystem, std::string_view m,
                             bool o, const std::function<std::string()>& host);

// Records v milliseconds under `method` with the label error "false".
void ObserveRequestDurationHistogram(std::string_view method, std::int64_t v);
// The same with the label error "true" when the request failed.
void ObserveRequestDurationHistogramWithError(std::string_view method, bool failed, std::int64_t v);
void ObserveRequestDurationHistogramWithError(std::string_view method,
                                              const std::optional<runtime::Error>& err,
                                              std::int64_t v);
void ObserveRequestDurationHistogramWithError(std::string_view method, const runtime::Status& err,
                                              std::int64_t v);

// The registry in the text format ("" before Init); served with kTextContentType.
std::string Exposition();

// `str` without every character outside 0-9, A-Z and a-z.
std::string Valid(std::string_view str);

// This machine's outbound IPv4 address: the local end of a UDP socket connected (nothing
// is sent) to `probe` port 80; "127.0.0.1" when that fails.
std::string OutboundIPv4(std::string_view probe = "8.8.8.8");

}  // namespace prom
