// Pause between failed accepts: 5 ms, doubling up to 1 s, back to nothing after a success,
// so that running out of descriptors (EMFILE) never turns into a hot loop.
#pragma once

#include <algorithm>
#include <chrono>

namespace server {

class AcceptBackoff {
 public:
  std::chrono::milliseconds Next() {
    using std::chrono::milliseconds;
    delay_ = delay_.count() == 0 ? milliseconds(5) : std::min(delay_ * 2, milliseconds(1000));
    return delay_;
  }
  void Reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

}  // namespace server
