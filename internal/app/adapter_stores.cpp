/*
 * Connects the channel adapters to the process's application-record cache and business Redis. The
 * two sides have separate record types, so the source installed here copies records across in both
 * directions. Reads go from cache to adapter; a MySQL completion first tries to find the cached
 * record the adapter's copy came from.
 */
#include "internal/app/adapter_stores.h"

#include <memory>
#include <string>

#include "internal/env/appinfo.h"
#include "internal/env/env.h"
#include "internal/pkg/thirdparty/stores.h"

namespace app {
namespace {

// A fresh copy each time: what an adapter changes in it does not reach the cached record.
std::shared_ptr<thirdparty::AppInfo> ToAdapter(const env::AppInfo& a) {
  auto out = std::make_shared<thirdparty::AppInfo>();
  out->ProductID = a.ProductID;
  out->AppID = a.AppID;
  out->ChannelID = a.ChannelID;
  out->PlatformID = a.PlatformID;
  out->AppKey = a.AppKey;
  out->AppSecret = a.AppSecret;
  return out;
}

// Compares the same six fields the two copy functions carry; a field added to one belongs in all
// three.
bool SameRecord(const env::AppInfo& c, const thirdparty::AppInfo& a) {
  return c.ProductID == a.ProductID && c.AppID == a.AppID && c.ChannelID == a.ChannelID &&
         c.PlatformID == a.PlatformID && c.AppKey == a.AppKey && c.AppSecret == a.AppSecret;
}

env::AppInfoPtr ToCache(const thirdparty::AppInfo& a) {
  auto out = std::make_shared<env::AppInfo>();
  out->ProductID = a.ProductID;
  out->AppID = a.AppID;
  out->ChannelID = a.ChannelID;
  out->PlatformID = a.PlatformID;
  out->AppKey = a.AppKey;
  out->AppSecret = a.AppSecret;
  return out;
}

class CacheSource final : public thirdparty::AppInfoSource {
 public:
  boost::asio::awaitable<runtime::Result<std::shared_ptr<thirdparty::AppInfo>>> GetAppInfo(
      std::string key) override {
    auto info = co_await env::GetAppInfo(std::move(key));
    // Two cases to tell apart: the lookup itself failed, or it succeeded with a null record, which
    // becomes an error below so that the dereference is valid.
    if (!info) co_return std::unexpected(info.error());
    if (!*info) co_return runtime::Fail("app info is empty");
    co_return ToAdapter(**info);
  }

  boost::asio::awaitable<std::shared_ptr<thirdparty::AppInfo>> GetAppInfoFromMysql(
      std::string key, std::shared_ptr<thirdparty::AppInfo> in, std::uint32_t appID,
      std::uint32_t channelID) override {
    // The cache's own record when `in` is a copy of it, so that a completion takes its
    // place in the cache and the logins after this one find it completed.
    env::AppInfoPtr given;
    if (in) {
      // Has to come before key is moved into the call below.
      auto cached = env::LookupAppInfo(key);
      given = cached && SameRecord(*cached, *in) ? cached : ToCache(*in);
    }
    auto got = co_await env::GetAppInfoFromMysql(std::move(key), given, appID, channelID);
    // A null result or the very record passed in brings nothing to convert, so the caller gets its
    // own pointer back, which may be null.
    if (!got || got == given) co_return in;
    co_return ToAdapter(*got);
  }
};

}  // namespace

// The Redis connection is fetched at this moment, so the environment must be set up before the
// call.
runtime::Status InstallAdapterStores() {
  return thirdparty::InstallStores(env::GetBusinessRedisConn(), std::make_shared<CacheSource>());
}

}  // namespace app
