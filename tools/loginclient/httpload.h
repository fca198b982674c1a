// HTTP keep-alive load: `concurrency` connections, each sending its share of `requests`
// POSTs of one body to one path of the target, one at a time, reusing the connection.
#pragma once

#include "tools/loginclient/options.h"
#include "tools/loginclient/stats.h"

namespace loginclient {

struct HttpLoadReport {
  Figures open;      // connects
  Figures requests;  // answered 200 with an accepted body ("ok", or a JSON status 0)
};

HttpLoadReport RunHttpLoad(const Options& o);

}  // namespace loginclient
