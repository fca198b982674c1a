// Channel "jl": the client states the player's uid and game and signs them with the shared
// application key; the adapter checks that signature, then asks the game's user-info service,
// with a request signed the same way, who the player is.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty::jl {

inline constexpr std::string_view kKey = "jl";

struct EntityJL {
  std::string ThirdID;  // this platform's id at the channel
  std::string Appkey;   // the shared signing key; never sent
  // Game id -> address of its user-info service; the entry "test" serves test logins.
  std::map<std::string, std::string> UserInfoURLs;
};

class Jl : public Thirdpartyer {
 public:
  runtime::Status Config(const std::string& section) override;
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

 private:
  // Written by Config at start-up only; absent while the section was never loaded.
  std::optional<EntityJL> Entity;
  // Whether a client's is_test "1" reaches the "test" entry; off, it is served by the game's.
  bool AllowTestEndpoints = false;
};

// Enters the adapter under "jl" (initialisation only).
void Register();

}  // namespace thirdparty::jl
