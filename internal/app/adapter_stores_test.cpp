/*
 * Runs repeated logins through the installed adapter hooks against a real Redis and MariaDB. Redis
 * holds incomplete application records and the database the full ones; each login loads a record
 * through the adapter side and compares its key and secret. The set-up order matters:
 * configuration, then the stores, then the record cache, and the hooks last.
 */
#include "internal/app/adapter_stores.h"

#include <gtest/gtest.h>

#include "configs/configs.h"
#include "internal/env/appinfo.h"
#include "internal/env/env.h"
#include "internal/env/redis/await.h"
#include "internal/env/sqldb.h"
#include "internal/pkg/runtime/io.h"
#include "internal/pkg/thirdparty/stores.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"

namespace app {
namespace {

using env::redis::Await;

// The adapters read application records through the cache: what MySQL completes once stays
// completed for the logins after it, as the cached record itself is completed.
TEST(AdapterStores, MysqlCompletionStaysInTheCache) {
  // Started first because the Redis client opened below works on this executor.
  runtime::Io().Start();
  testsupport::RedisServer redisServer;
  auto& db = testsupport::SharedMariaDb();
  // The database server is shared, so the rows go into a schema of their own.
  const std::string schema = db.NewDatabase("apps").value();
  // Each row holds both a key and a secret, so a field left empty in a loaded record was not
  // filled from here.
  ASSERT_TRUE(db.Exec("CREATE TABLE " + schema +
                      ".apps (product_id VARCHAR(32), app_id INT, channel_id INT, "
                      "platform_id VARCHAR(32), app_key VARCHAR(64), wechat_synckey VARCHAR(64)); "
                      "INSERT INTO " +
                      schema +
                      ".apps VALUES ('p7', 7, 1, 'pl7', 'key7', 'secret7'), "
                      "('p8', 8, 1, 'pl8', 'key8', 'secret8')")
                  .has_value());

  configs::EnvOpt opt;
  opt.Brand.ID = 1;
  opt.MysqlOpt.emplace();
  ASSERT_TRUE(configs::Install(opt).has_value());
  auto redis = Await(env::redis::Client::Open({.addr = redisServer.address()},
                                              runtime::Io().executor()));
  ASSERT_TRUE(redis.has_value());
  env::SqlOptions sql;
  sql.host = db.host();
  sql.port = db.port();
  sql.user = db.user();
  sql.schema = schema;
  sql.maxIdle = 2;
  // One Redis client stands in both Redis places, so a record set through the test server is seen
  // by either.
  env::SetForTest(env::Env{*redis, *redis, env::SqlDB::Open(sql), nullptr, nullptr});
  env::StartAppInfo();
  // Takes the Redis connection out of the environment set just above, so it cannot move ahead of
  // it.
  ASSERT_TRUE(InstallAdapterStores().has_value());

  struct Case {
    const char* key;
    std::uint32_t appID;
    const char* stored;  // the record on the application Redis
    const char* wantKey;
    const char* wantSecret;  // one field per completion: the secret would come 10 s later
  };
  // The first record lacks only its secret, so one completion makes it whole. The second lacks
  // both: the completion brings "key8" and the secret stays empty for all three logins.
  const Case cases[] = {
      {"app.7_1", 7, R"({"app_id":"7","channel_id":"1","app_key":"key7"})", "key7", "secret7"},
      {"app.8_1", 8, R"({"app_id":"8","channel_id":"1"})", "key8", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    // Stored before the first login, so that the load finds the incomplete record.
    ASSERT_TRUE(redisServer.Command({"SET", tc.key, tc.stored}).has_value());
    // The first pass may trigger the completion; the other two show that its result is still there
    // and that no further field has appeared.
    for (int login = 0; login < 3; ++login) {
      auto info = Await(thirdparty::LoadAppInfo(tc.key, tc.appID, 1));
      // Stops the test here, since the lines below dereference the result.
      ASSERT_TRUE(info.has_value()) << info.error().message();
      EXPECT_EQ((*info)->AppKey, tc.wantKey) << "login " << login;
      EXPECT_EQ((*info)->AppSecret, tc.wantSecret) << "login " << login;
    }
  }
}

}  // namespace
}  // namespace app
