// What a call carries besides its argument: its deadline and the values the
// framework reads (the keys below name them in the peers' terms).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace drovan {

inline constexpr std::string_view kServiceAddrKey = "drovan_service_addr";
inline constexpr std::string_view kMetaDataKey = "drovan_meta_data";
inline constexpr std::string_view kIgnoreReplyKey = "drovan_ignore_reply";

struct Context {
  using Clock = std::chrono::steady_clock;

  // The call's time limit; none: wait without end.
  std::optional<Clock::time_point> deadline;
  // "drovan_service_addr": pins the call to this instance ("ip:port").
  std::optional<std::string> serviceAddr;
  // "drovan_meta_data": becomes the request header's MetaData.
  std::shared_ptr<const std::map<std::string, std::string>> metaData;
  // "drovan_ignore_reply": one-way call, no reply awaited.
  bool ignoreReply = false;

  static Context WithTimeout(Clock::duration d) {
    Context c;
    c.deadline = Clock::now() + d;
    return c;
  }
};

}  // namespace drovan
