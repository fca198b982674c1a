// Application-info cache: the product, platform, key and secret of every client
// application, by cache key ("app.<app id>_<channel id>" and the forms the
// platform announces). Filled from the seed file, the application Redis, and for
// brand 1 the MySQL table `apps`; refreshed by the announcements on
// "updateappinfo" and "runtime_check_config".
//
// Records are immutable: a refresh or a completion from MySQL stores a new record
// in place of the old one, so a record handed out never changes under its reader.
// One reader-writer lock guards both maps; Redis and MySQL are read without it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/env/redis/client.h"
#include "internal/env/sqldb.h"
#include "internal/pkg/runtime/error.h"

namespace env {

struct AppInfo {
  std::string ProductID;   // "product_id"
  std::string AppID;       // "app_id"
  std::string ChannelID;   // "channel_id"
  std::string PlatformID;  // "platform_id"
  std::string AppKey;      // "app_key" (secret)
  std::string AppSecret;   // "wechat_synckey" (secret)
  std::string Versions;    // "versions": the JSON text as stored; "" when absent
};

using AppInfoPtr = std::shared_ptr<const AppInfo>;

// Decodes one record: an object whose values are texts (or null), except
// "versions"; keys match without regard to letter case; unknown keys are ignored.
runtime::Result<AppInfo> DecodeAppInfo(std::string_view json);
// The record for logs: ids only, never the key or the secret.
std::string Describe(const AppInfo* a);

class AppInfoCache : public std::enable_shared_from_this<AppInfoCache> {
 public:
  struct Deps {
    std::shared_ptr<redis::Client> appRedis;
    std::shared_ptr<SqlDB> db;  // may be null
    std::int64_t brandID = 0;
    std::function<std::int64_t()> nowSeconds;  // Unix seconds; the real clock when empty
    // Past this many keys, query times older than 10 s are dropped.
    std::size_t queryTimesLimit = 10000;
  };
  explicit AppInfoCache(Deps deps);

  // The cached record of `key`, else of the text after its last ".", else read
  // from the application Redis and cached under `key`.
  boost::asio::awaitable<runtime::Result<AppInfoPtr>> GetAppInfo(std::string key);
  // Completes a record from MySQL (brand 1 only, at most one query per key per 10 s)
  // and gives the record to use: `in` itself when nothing was to be done or the
  // query failed.
  boost::asio::awaitable<AppInfoPtr> GetAppInfoFromMysql(std::string key, AppInfoPtr in,
                                                         std::uint32_t appID,
                                                         std::uint32_t channelID);

  // The seed: a JSON object from cache key to record; a bad text is logged and
  // nothing is stored.
  void LoadSeed(std::string_view text);
  // Subscribes to "updateappinfo", and for brand 1 with MySQL to
  // "runtime_check_config", each on a task of its own.
  void Start(boost::asio::any_io_executor ex,
             std::chrono::milliseconds pause = std::chrono::seconds(1));
  void Stop();

  // What one message on each channel does.
  boost::asio::awaitable<runtime::Status> Fetch(std::string key);
  boost::asio::awaitable<runtime::Status> FetchMysqlData(std::string payload);

  AppInfoPtr Cached(const std::string& key) const;  // exact key only
  // What GetAppInfo finds without Redis: the record of `key`, else of the text after its
  // last "."; null when neither is cached.
  AppInfoPtr Lookup(const std::string& key) const;
  std::size_t QueryTimesSize() const;

 private:
  bool MysqlOn() const { return deps_.brandID == 1 && deps_.db != nullptr; }
  std::int64_t Now() const;
  void Store(const std::string& key, AppInfoPtr rec);
  boost::asio::awaitable<runtime::Result<AppInfo>> QueryApps(std::int64_t appID,
                                                             std::int64_t channelID);

  Deps deps_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, AppInfoPtr> appInfos_;
  std::unordered_map<std::string, std::int64_t> appInfosTime_;
  std::vector<std::shared_ptr<redis::PubSub>> subs_;
};

// ---- The process's cache (brand and MySQL from the configuration and the
// shared stores): seed from "Redis8Old.json" beside the executable, then the
// subscribers.
void StartAppInfo();
boost::asio::awaitable<runtime::Result<AppInfoPtr>> GetAppInfo(std::string key);
boost::asio::awaitable<AppInfoPtr> GetAppInfoFromMysql(std::string key, AppInfoPtr in,
                                                       std::uint32_t appID,
                                                       std::uint32_t channelID);
// Lookup on the process's cache; null before StartAppInfo.
AppInfoPtr LookupAppInfo(const std::string& key);

}  // namespace env
