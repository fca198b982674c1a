// Channels "xiaomi" and "gold": the Xiaomi SDK session check, an HMAC-SHA1 signed GET. The
// two keys are two values of one adapter, each configured from its own section.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/misession.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::xiaomi {

inline constexpr std::string_view kKey = "xiaomi";
inline constexpr std::string_view kGoldKey = "gold";

class Xiaomi : public Thirdpartyer {
 public:
  explicit Xiaomi(std::string_view key) : key_(key) {}

  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string key_;                     // the section's name
  std::string VerifySessionURL;         // verify_session_url
  std::map<std::uint32_t, MiApp> Apps;  // apps: application id -> Xiaomi app
};

// Enters one value under "xiaomi" and another under "gold" (initialisation only).
void Register();

}  // namespace thirdparty::xiaomi
