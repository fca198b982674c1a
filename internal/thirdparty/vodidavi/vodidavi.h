// Channel "vodidavi": one-tap phone-number login. A first login sends the token of the cloud
// phone-number authentication service, which gives the phone number (GetMobile); the
// number is sealed under the adapter's own key and handed back as the openid, which later
// logins present instead of a new token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::vodidavi {

inline constexpr std::string_view kKey = "vodidavi";

// The public endpoint and API version of the phone-number service.
inline constexpr std::string_view kDefaultEndpoint = "dypnsapi.aliyuncs.com";
inline constexpr std::string_view kDefaultAPIVersion = "2017-05-25";

// The phone-number service as the adapter needs it.
class SDK {
 public:
  virtual ~SDK() = default;
  // The phone number the token stands for. Errors never carry the token.
  virtual boost::asio::awaitable<runtime::Result<std::string>> GetMobile(
      std::string accessToken) = 0;
};

struct CloudSettings {
  std::string Endpoint = std::string(kDefaultEndpoint);  // host, or an https:// address
  std::string APIVersion = std::string(kDefaultAPIVersion);
  std::string Region;           // RegionId, left out when empty
  std::string AccessKeyID;
  std::string AccessKeySecret;  // a secret
};

// GetMobile over HTTPS: one signed GET of the service's RPC-style API under the adapters'
// deadline; reply fields Code, Message, RequestId and GetMobileResultDTO.Mobile.
class CloudGetMobileClient : public SDK {
 public:
  // An endpoint that is not a host name or an https:// address fails with
  // "vodidavi: endpoint must be a host name or an https address".
  static runtime::Result<std::shared_ptr<CloudGetMobileClient>> New(CloudSettings settings);

  boost::asio::awaitable<runtime::Result<std::string>> GetMobile(std::string accessToken) override;

  // "https://<host>/" or the configured address.
  const std::string& baseURL() const { return baseURL_; }

 private:
  explicit CloudGetMobileClient(CloudSettings settings, std::string baseURL)
      : settings_(std::move(settings)), baseURL_(std::move(baseURL)) {}

  CloudSettings settings_;
  std::string baseURL_;
};

class VodIdavi : public Thirdpartyer {
 public:
  // Keys aes_key_32B_hex, region, id, secret, endpoint, api_version; the section makes the
  // cloud client.
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

  // Replaces the cloud client (tests; start-up only).
  void SetSDK(std::shared_ptr<SDK> sdk) { sdk_ = std::move(sdk); }

 private:
  std::shared_ptr<SDK> sdk_;  // nullptr until a section configures one
  std::string aesKey;         // 32 bytes once configured; a secret
};

// Enters the adapter under "vodidavi" (initialisation only).
void Register();

}  // namespace thirdparty::vodidavi
