// Channel "h5": the player's profile fetched from the h5 user-info service with a KT signed
// GET; the account is named after the open id of the request.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::h5 {

inline constexpr std::string_view kKey = "h5";

class H5 : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string URL;     // url: scheme and host
  std::string Path;    // path: the API path, also signed
  std::string AppID;   // app_id, sent as X-KT-AppId
  std::string Secret;  // secret: signs, never sent
};

// Enters the adapter under "h5" (initialisation only).
void Register();

}  // namespace thirdparty::h5
