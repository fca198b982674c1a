// Channel "tessim": the player arrives with OpenID data sealed by the Tessim service, which
// is opened with the application key of the request's application and channel; a record
// that names another application or channel is refused. No outside call is made.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "dizazovi/aes.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::tessim {

inline constexpr std::string_view kKey = "tessim";

class Tessim : public Thirdpartyer {
 public:
  // The section is application id -> channel id -> key; every key joins the SDK key table
  // (which seals the virtual login data). Empties the adapter's own key cache first.
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  std::shared_ptr<const dizazovi::AESData> Cached(const std::string& key) const;
  void Store(const std::string& key, std::shared_ptr<const dizazovi::AESData> aes);

  // "app.<appid>_<channelid>" -> cipher of the application key; filled on first use,
  // guarded by mu_ (two first uses may both store; the entries are equal).
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const dizazovi::AESData>> keys_;
};

// Enters the adapter under "tessim" (initialisation only).
void Register();

}  // namespace thirdparty::tessim
