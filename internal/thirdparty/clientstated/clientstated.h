// The channels that log a player in on the identity the client states: no outside call, an
// account name built from the stated id by the channel's rule, the profile from further
// parameters. Keys: apple, bdmg, bilibili, facebook, huawei, hxds, kuaigame, ttg, vivoh5,
// xd, ysdk.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::clientstated {

// An adapter without configuration whose proof is the request itself.
class ClientStated : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string&) override { return runtime::Ok(); }
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override {
    co_return Stated(params);
  }

 protected:
  virtual VerifyResult Stated(const Params& params) const = 0;
};

#define CLIENTSTATED_ADAPTER_(Name)                                 \
  class Name final : public ClientStated {                          \
   protected:                                                       \
    VerifyResult Stated(const Params& params) const override;       \
  };
CLIENTSTATED_ADAPTER_(Apple)
CLIENTSTATED_ADAPTER_(BaiduMiniGame)
CLIENTSTATED_ADAPTER_(Facebook)
CLIENTSTATED_ADAPTER_(Huawei)
CLIENTSTATED_ADAPTER_(Hxds)
CLIENTSTATED_ADAPTER_(KuaiGame)
CLIENTSTATED_ADAPTER_(ToutiaoGame)
CLIENTSTATED_ADAPTER_(VivoH5)
CLIENTSTATED_ADAPTER_(Xd)
CLIENTSTATED_ADAPTER_(Ysdk)
#undef CLIENTSTATED_ADAPTER_

// "bilibili": its section is read (and kept) although the login does not consult it.
struct EntityApp {
  std::int32_t AppID = 0;
  std::int32_t MerchantID = 0;
  std::int32_t ServerID = 0;
  std::string Key;
  std::string Secret;
};

class BiliBili final : public ClientStated {
 public:
  runtime::Status Config(const std::string& section) override;
  struct Conf {
    std::string VerifyUrl;
    std::map<std::uint32_t, EntityApp> Apps;
  };
  const Conf& conf() const { return conf_; }

 protected:
  VerifyResult Stated(const Params& params) const override;

 private:
  Conf conf_;  // written by Config at start-up only
};

// Enters the eleven adapters (initialisation only).
void Register();

}  // namespace thirdparty::clientstated
