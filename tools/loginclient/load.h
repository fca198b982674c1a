// The load generator and the idle-connection probe of loginclient. Both run their own
// io_context on `threads` threads and block the caller until done.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "internal/pkg/runtime/error.h"
#include "tools/loginclient/options.h"
#include "tools/loginclient/stats.h"

namespace loginclient {

struct LoadReport {
  Figures open;       // connect and first check version
  Figures check;      // check-version round trips
  Figures login;      // user-name logins
  Figures refused;    // requests refused: message 4, or 15 with a result (failed in `login`)
  Figures heartbeat;  // heartbeats of the probe connection during the logins
};

// Opens `concurrency` connections (one more for the probe), then runs the check-version
// phase and the login phase on them.
LoadReport RunLoad(const Options& o);

struct IdleReport {
  Figures open;
  std::optional<long> rssBeforeKiB, rssAfterKiB;  // of the server, when its pid is known
  // Growth of the server's resident memory per open connection.
  std::optional<double> BytesPerConnection() const;
};

// Opens `idle` connections (check version on each), waits `settleSeconds`, reads the
// server's memory, calls `opened` and holds the connections `holdSeconds` longer.
IdleReport RunIdle(const Options& o, const std::function<void(const IdleReport&)>& opened);

// VmRSS of /proc/<pid>/status in KiB.
std::optional<long> ResidentKiB(pid_t pid);
// Raises the soft limit of open files to the hard limit; the new soft limit.
runtime::Result<std::size_t> RaiseFileLimit();

}  // namespace loginclient
