// Channel "jd": the client's ticket checked as a JD user pin, a JSON POST whose "author"
// header is an HMAC-SHA256 over the vendor id, a fresh request id, the time and the version.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::jdh5 {

inline constexpr std::string_view kKey = "jd";

class JingdongH5 : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::string Version;      // version
  std::string VenderID;     // vender_id
  std::string SKU;          // sku: read, not used
  std::string Key;          // key: the HMAC key, never sent or shown
  std::string CheckPinURL;  // check_pin_url
};

// Enters the adapter under "jd" (initialisation only).
void Register();

}  // namespace thirdparty::jdh5
