/*
 * Checks where the sealing key comes from and how often the application information is asked for
 * it. A counting in-memory source stands in for the store, and every case seals twice, so the
 * count shows whether the first call left a key in the SDK key table. Both that table and the
 * installed source are process-wide, which is why each case has an application id of its own.
 */
#include "internal/pkg/tessim/tessim.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "dizazovi/openid.h"
#include "internal/env/redis/await.h"
#include "internal/pkg/thirdparty/stores.h"

namespace tessim {
namespace {

using env::redis::Await;

// Application information served from a table, counting lookups.
class TableAppInfos : public thirdparty::AppInfoSource {
 public:
  explicit TableAppInfos(std::map<std::string, thirdparty::AppInfo> rows)
      : rows_(std::move(rows)) {}
  boost::asio::awaitable<runtime::Result<std::shared_ptr<thirdparty::AppInfo>>> GetAppInfo(
      std::string key) override {
    // The body has no co_await, so the lock is taken and released without a suspension in between.
    std::lock_guard lock(mu_);
    // Counted before the search, so lookups that find no row count too.
    ++lookups[key];
    auto it = rows_.find(key);
    if (it == rows_.end()) co_return runtime::Fail("redis: nil");
    co_return std::make_shared<thirdparty::AppInfo>(it->second);
  }
  boost::asio::awaitable<std::shared_ptr<thirdparty::AppInfo>> GetAppInfoFromMysql(
      std::string, std::shared_ptr<thirdparty::AppInfo> in, std::uint32_t, std::uint32_t) override {
    co_return in;
  }
  std::map<std::string, int> lookups;

 private:
  std::mutex mu_;
  std::map<std::string, thirdparty::AppInfo> rows_;
};

TEST(GenerateVirtualLoginData, KeySources) {
  dizazovi::Config conf;
  // Application 501 also has a row below with a different key, so data that opens with this one
  // proves that the section wins.
  conf.AppKeys["501"]["1"] = "section-key-0016";
  ASSERT_TRUE(dizazovi::Init(conf).has_value());
  // The row for 504 holds a 20-byte key, which is no AES key length (16, 24 or 32), so it can't be
  // entered.
  auto infos = std::make_shared<TableAppInfos>(std::map<std::string, thirdparty::AppInfo>{
      {"app.501_1", {.AppKey = "info-key-differs"}},
      {"app.502_1", {.AppID = "502", .AppKey = "info-key-502-016"}},
      {"app.503_1", {.AppID = "503"}},
      {"app.504_1", {.AppKey = std::string(20, 'k')}},
  });
  thirdparty::SetAppInfoSource(infos);

  struct Case {
    const char* name;
    std::uint32_t app;
    const char* openWith;  // key that must open the data, "" when sealing fails
    int lookups;           // application-info lookups of the app's key after two calls
  };
  // Zero lookups means the table had the key, one that the first call entered it for the second,
  // and two that nothing usable was found and each call asked again.
  const Case cases[] = {
      {"key from the tessim section", 501, "section-key-0016", 0},
      {"fall-back through application info", 502, "info-key-502-016", 1},
      {"application info without a key", 503, "", 2},
      {"application info with a bad key", 504, "", 2},
      {"no application info", 505, "", 2},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      auto got = Await(GenerateVirtualLoginData("0b6c-trace", c.app, 1, 100234));
      if (!*c.openWith) {
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().message(), "appkey not exists") << c.name;
        continue;
      }
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      auto key = dizazovi::NewAESData(c.openWith).value();
      auto d = dizazovi::DecryptOpenIDDataWithKey(*key, *got);
      ASSERT_TRUE(d.has_value()) << c.name;
      EXPECT_EQ(d->TraceID, "0b6c-trace");
      EXPECT_EQ(d->AppID, std::to_string(c.app));
      EXPECT_EQ(d->ChannelID, "1");
      EXPECT_EQ(d->Method, "virtual");
      EXPECT_EQ(d->OpenID, "");
      EXPECT_EQ(d->Ext, "100234");
      EXPECT_GT(d->Timestamp, 0);
    }
    EXPECT_EQ(infos->lookups["app." + std::to_string(c.app) + "_1"], c.lookups) << c.name;
  }
  thirdparty::SetAppInfoSource(nullptr);
  // Without an installed cache the missing key is still the error.
  EXPECT_EQ(Await(GenerateVirtualLoginData("t", 506, 1, 1)).error().message(), "appkey not exists");
}

}  // namespace
}  // namespace tessim
