// The start-up steps of the shared stores, one call each, in the start-up order.
#include <gtest/gtest.h>

#include "internal/env/accmerge.h"
#include "internal/env/appinfo.h"
#include "internal/env/env.h"
#include "internal/env/ipblocker.h"
#include "internal/env/redis/await.h"
#include "internal/env/sqldb.h"
#include "internal/env/testusers.h"
#include "tests/support/redis_server.h"

namespace env {
namespace {

using redis::Await;

// Nothing is expected to listen on port 1, so each dial fails. The checks stop before the cause,
// whose wording comes from the system, but the prefix must match letter for letter.
TEST(StartUp, RedisStepsNameTheirStore) {
  configs::EntityRedis dead;
  dead.Addr = "127.0.0.1:1";
  auto app = Await(InitWechatAppInfoRedis(dead));
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(app.error().message().starts_with(
      "init wechat app info redis clien error: dial tcp 127.0.0.1:1: "))
      << app.error().message();
  auto business = Await(InitBusinessRedis(dead));
  ASSERT_FALSE(business.has_value());
  EXPECT_TRUE(business.error().message().starts_with("init business redis clien error: "));

  // No brokers are configured, so creation fails and no producer is kept; closing must still be
  // harmless then.
  configs::EntityKafka noBrokers;
  auto k = InitKafkaProducer(noBrokers);
  ASSERT_FALSE(k.has_value());
  EXPECT_TRUE(k.error().message().starts_with("new async producer failed: "));
  EXPECT_FALSE(GetKafkaProducer());
  CloseKafkaProducer();  // none: nothing to do
}

// Configuration goes in first, then both Redis stores, then the steps that use them. Those later
// steps take no connection as an argument, so moving them ahead of the stores would leave them
// without one.
TEST(StartUp, EveryStoreOpensWithOneCall) {
  testsupport::RedisServer appServer({.password = "a-pw"});
  testsupport::RedisServer businessServer;
  // Stored before InitTestUsers runs, because that step loads the hash.
  ASSERT_TRUE(businessServer.Command({"HSET", "testusers", "4242", "x"}).has_value());
  ASSERT_TRUE(appServer.Command({"SELECT", "0"}).has_value());

  configs::EnvOpt opt;
  opt.Brand.ID = 2;
  opt.WechatAppInfoRedisOpt.Addr = appServer.address();
  opt.WechatAppInfoRedisOpt.Pass = "a-pw";
  opt.WechatAppInfoRedisOpt.PoolSize = 4;
  opt.BusinessRedisOpt.Addr = businessServer.address();
  opt.OLTestUser = {{"17", 1}};
  opt.ChannelAccMerge.Channels = {{3, {12, "chan_user"}}};
  ASSERT_TRUE(configs::Install(opt).has_value());

  ASSERT_TRUE(Await(InitWechatAppInfoRedis(opt.WechatAppInfoRedisOpt)).has_value());
  ASSERT_TRUE(Await(InitBusinessRedis(opt.BusinessRedisOpt)).has_value());
  ASSERT_TRUE(GetWechatAppInfoRedisConn());
  ASSERT_TRUE(GetBusinessRedisConn());
  EXPECT_EQ(GetWechatAppInfoRedisConn()->options().poolSize, 4);

  Await(InitTestUsers(opt.OLTestUser));
  StartAppInfo();
  InitUserRegistrationsIPBlocker();
  StartAccMerge(opt.ChannelAccMerge.Channels);

  // 4242 comes from the Redis hash and 17 from the configuration; 18 is in neither.
  EXPECT_TRUE(IsTestUser(4242));
  EXPECT_TRUE(IsTestUser(17));
  EXPECT_FALSE(IsTestUser(18));
  ASSERT_TRUE(DefaultUserRegistrationsIPBlocker());
  ASSERT_TRUE(Await(DefaultUserRegistrationsIPBlocker()->IncrIPReg(1)).has_value());
  // The raw reply is a bulk string: length 1, then the text "1". Address 1 is stored under its
  // decimal form.
  EXPECT_EQ(businessServer.Command({"HGET", "regusers", "1"}).value_or("?"), "$1\r\n1\r\n");
  ASSERT_TRUE(DefaultAccMerge());
  EXPECT_NE(DefaultAccMerge()->GetChannelSetting(3), nullptr);
  DefaultAccMerge()->AddRecord(AccRecord{1, 2, 3, 4, "u", "c"});  // no MySQL: nothing

  // Written after StartAppInfo, so the lookup has to find a key that did not exist at start-up.
  ASSERT_TRUE(
      appServer.Command({"SET", "app.1_2", R"({"app_id":"1","channel_id":"2"})"}).has_value());
  auto info = Await(GetAppInfo("app.1_2"));
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ((*info)->ChannelID, "2");
  // This test opens no MySQL pool, yet with brand 2 the call gives back the info that was passed
  // in.
  EXPECT_EQ(Await(GetAppInfoFromMysql("app.1_2", *info, 1, 2)), *info);  // brand 2
  EXPECT_EQ(Await(GetWeight("nobody")), 0);
}

}  // namespace
}  // namespace env
