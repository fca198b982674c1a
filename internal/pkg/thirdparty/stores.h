// The shared stores the adapters read and write, handed over by start-up before the first
// request: the business Redis (channel session data written after a login) and the
// application-info cache (application keys and secrets).
//
// Both are installed once at start-up (InstallStores refuses a missing one) and read from
// any task afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace env::redis {
class Client;
}

namespace thirdparty {

// ---- Business Redis.

// Installs the business Redis; nullptr uninstalls it (tests).
void SetBusinessRedis(std::shared_ptr<env::redis::Client> client);
// The business Redis, nullptr when none is installed.
std::shared_ptr<env::redis::Client> BusinessRedis();

inline constexpr std::chrono::seconds kSessionTTL{86400};

// A hook that writes `fields` into the hash "user_" + the user id, then sets its expiry to
// 86400 s. Failures do not touch the login: they are logged without the field values.
AfterLoginFn SaveSession(std::vector<std::pair<std::string, std::string>> fields);

// ---- Application information.

// One application's record (the application-info cache's). AppKey and AppSecret are
// secrets: never log this record.
struct AppInfo {
  std::string ProductID;
  std::string AppID;
  std::string ChannelID;
  std::string PlatformID;
  std::string AppKey;
  std::string AppSecret;
};

class AppInfoSource {
 public:
  virtual ~AppInfoSource() = default;
  // The record of a cache key ("app.%d_%d"); an error when it is neither cached nor stored.
  virtual boost::asio::awaitable<runtime::Result<std::shared_ptr<AppInfo>>> GetAppInfo(
      std::string key) = 0;
  // Completes `in` (or, when null, finds a record) from MySQL where the brand allows;
  // gives `in` back unchanged otherwise.
  virtual boost::asio::awaitable<std::shared_ptr<AppInfo>> GetAppInfoFromMysql(
      std::string key, std::shared_ptr<AppInfo> in, std::uint32_t appID,
      std::uint32_t channelID) = 0;
};

// Installs the cache; nullptr uninstalls it (tests).
void SetAppInfoSource(std::shared_ptr<AppInfoSource> source);

// Start-up: installs both stores; a missing one is an error (an adapter without the cache
// would seal login data with an empty key).
runtime::Status InstallStores(std::shared_ptr<env::redis::Client> businessRedis,
                              std::shared_ptr<AppInfoSource> appInfos);
// Through the installed source; without one, GetAppInfo fails with "app info cache is not
// ready" and GetAppInfoFromMysql gives `in` back.
boost::asio::awaitable<runtime::Result<std::shared_ptr<AppInfo>>> GetAppInfo(std::string key);
boost::asio::awaitable<std::shared_ptr<AppInfo>> GetAppInfoFromMysql(std::string key,
                                                                     std::shared_ptr<AppInfo> in,
                                                                     std::uint32_t appID,
                                                                     std::uint32_t channelID);

// The record of `key`: GetAppInfo's, passed through GetAppInfoFromMysql, or, when the cache
// has none, GetAppInfoFromMysql's own; when neither has one, the cache's error.
boost::asio::awaitable<runtime::Result<std::shared_ptr<AppInfo>>> LoadAppInfo(
    std::string key, std::uint32_t appID, std::uint32_t channelID);

}  // namespace thirdparty
