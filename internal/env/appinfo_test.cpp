/*
 * Exercises the application-info cache against a live Redis and MariaDB, from JSON decoding up to
 * the announcements that refresh it. The fixture opens both stores and supplies a clock that moves
 * only when a test adds to it, so the rules about seconds are checked without waiting. Cache calls
 * are coroutines: Await runs them on the process loop while the test thread blocks, which keeps
 * the steps of a test in order. Log output is captured where a failure shows only there, or where
 * key material must not appear. Announcements arrive in the background, so that test polls with
 * Eventually instead.
 */
#include "internal/env/appinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/env/redis/await.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"

namespace env {
namespace {

using redis::Await;

// All fields are JSON strings except "versions", an object, which shows that its text is kept
// undecoded. The key and secret values are distinctive so that a leak into printed text would be
// noticed.
constexpr const char* kRecord =
    R"({"product_id":"p1","app_id":"7","channel_id":"1","platform_id":"pl",)"
    R"("app_key":"K-SECRET","wechat_synckey":"S-SECRET","versions":{"min":3}})";

// The Redis server belongs to the test object, so each test starts with no keys. MariaDB is shared
// between tests, and a schema of the test's own keeps its rows apart.
class AppInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Await(redis::Client::Open({.addr = redisServer_.address()}, runtime::Io().executor()));
    ASSERT_TRUE(c.has_value());
    redis_ = *c;
    auto& db = testsupport::SharedMariaDb();
    schema_ = db.NewDatabase("apps").value();
    // App 7 has both key and secret and serves the successful lookups. App 9 has a NULL secret,
    // which makes reading its row fail although the row exists.
    ASSERT_TRUE(
        db.Exec("CREATE TABLE " + schema_ +
                ".apps (product_id VARCHAR(32), app_id INT, channel_id INT, "
                "platform_id VARCHAR(32), app_key VARCHAR(64), wechat_synckey VARCHAR(64)); "
                "INSERT INTO " +
                schema_ +
                ".apps VALUES ('p7', 7, 1, 'pl7', 'key7', 'secret7'), "
                "('p9', 9, 2, 'pl9', 'key9', NULL)")
            .has_value());
    SqlOptions o;
    o.host = db.host();
    o.port = db.port();
    o.user = db.user();
    o.schema = schema_;
    o.maxIdle = 2;
    sql_ = SqlDB::Open(o);
  }
  std::shared_ptr<AppInfoCache> Cache(std::int64_t brand, bool withDb = true) {
    // The clock lambda holds a pointer to the fixture, so a cache must not ask for the time after
    // the test object is gone.
    return std::make_shared<AppInfoCache>(
        AppInfoCache::Deps{redis_, withDb ? sql_ : nullptr, brand, [this] { return now_.load(); }});
  }

  testsupport::RedisServer redisServer_;
  std::shared_ptr<redis::Client> redis_;
  std::string schema_;
  std::shared_ptr<SqlDB> sql_;
  // Counted in seconds. Atomic because the test thread advances it while the cache may read it on
  // a loop thread.
  std::atomic<std::int64_t> now_{1000};
};

TEST_F(AppInfoTest, DecodesRecordsStrictly) {
  auto a = DecodeAppInfo(kRecord);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->ProductID, "p1");
  EXPECT_EQ(a->AppKey, "K-SECRET");
  EXPECT_EQ(a->AppSecret, "S-SECRET");
  // The nested object comes back as its JSON source text, not as a parsed value.
  EXPECT_EQ(a->Versions, R"({"min":3})");
  // The printed form carries the four identifiers and leaves out the key and secret, so it can go
  // into log lines.
  EXPECT_EQ(Describe(&*a), "&{ProductID:p1 AppID:7 ChannelID:1 PlatformID:pl}");
  EXPECT_EQ(Describe(nullptr), "<nil>");

  // Field names match regardless of case, null leaves the string empty, and an unknown field is
  // skipped whatever its type.
  auto folded = DecodeAppInfo(R"({"APP_ID":"8","Channel_Id":null,"extra":5})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->AppID, "8");
  EXPECT_EQ(folded->ChannelID, "");

  struct Case {
    const char* json;
    const char* want;
  };
  // A wrong type is named together with the field it was meant for; a wrong top-level value has no
  // field, so the message names the record type instead.
  const Case bad[] = {
      {R"({"app_id":7})",
       "json: cannot unmarshal number into Go struct field AppInfo.app_id of type string"},
      {R"({"app_key":true})",
       "json: cannot unmarshal bool into Go struct field AppInfo.app_key of type string"},
      {R"(["x"])", "json: cannot unmarshal array into Go value of type env.AppInfo"},
      {"{not json", "invalid character in app info JSON"},
  };
  for (const auto& tc : bad) {
    auto r = DecodeAppInfo(tc.json);
    ASSERT_FALSE(r.has_value()) << tc.json;
    EXPECT_EQ(r.error().message(), tc.want);
  }
}

TEST_F(AppInfoTest, LookupOrderAndRedisFallback) {
  auto cache = Cache(2);
  // The pieces join to one object that holds "7_1" twice: first kRecord, then a record with only a
  // product_id.
  cache->LoadSeed(std::string(R"({"7_1":)") + kRecord + R"(,"7_1":{"product_id":"later"}})");
  // The seed knows only "7_1", so this hit has to come from the part of the key after its last
  // dot.
  auto viaTail = Await(cache->GetAppInfo("app_h5.js.7_1"));
  ASSERT_TRUE(viaTail.has_value()) << viaTail.error().message();
  EXPECT_EQ((*viaTail)->ProductID, "later");           // a later seed entry replaces an earlier one
  EXPECT_EQ(cache->Cached("app_h5.js.7_1"), nullptr);  // found, not copied
  auto plain = Await(cache->GetAppInfo("7_1"));
  ASSERT_TRUE(plain.has_value());

  // Neither the seed nor the fresh Redis has this key, and the caller sees Redis's own nil error,
  // which IsNil can tell from a real failure.
  auto missing = Await(cache->GetAppInfo("app.5_5"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(redis::IsNil(missing.error()));

  ASSERT_TRUE(redisServer_.Command({"SET", "app.9_2", kRecord}).has_value());
  auto fromRedis = Await(cache->GetAppInfo("app.9_2"));
  ASSERT_TRUE(fromRedis.has_value());
  // Compares pointers: the caller receives the very record that was stored, not an equal copy.
  EXPECT_EQ(cache->Cached("app.9_2"), *fromRedis);
  // Redis now holds "new", yet the next lookup still gives p1, because a cached record is served
  // without asking Redis again.
  ASSERT_TRUE(redisServer_.Command({"SET", "app.9_2", R"({"product_id":"new"})"}).has_value());
  EXPECT_EQ((*Await(cache->GetAppInfo("app.9_2")))->ProductID, "p1");  // cached

  // A record that fails to decode is an error and leaves nothing behind in the cache.
  ASSERT_TRUE(redisServer_.Command({"SET", "app.3_3", R"({"app_id":3})"}).has_value());
  EXPECT_FALSE(Await(cache->GetAppInfo("app.3_3")).has_value());
  EXPECT_EQ(cache->Cached("app.3_3"), nullptr);

  logging::Capture cap;
  auto other = Cache(2);
  // A bad seed is reported in the log only, since LoadSeed gives the test no status to check.
  other->LoadSeed(R"({"a":{"app_id":1}})");
  EXPECT_NE(cap.Text().find("load old redis data error: json: cannot unmarshal number"),
            std::string::npos);
  EXPECT_EQ(other->Cached("a"), nullptr);
}

// Follows one key through the clock: queried at 1000, held back at 1009, queried again at 1010.
// The seeded record lacks both key and secret, and each query fills one of them.
TEST_F(AppInfoTest, MysqlCompletionEveryTenSecondsPerKey) {
  auto cache = Cache(1);
  cache->LoadSeed(R"({"app.7_1":{"product_id":"p7","app_id":"7","channel_id":"1"}})");
  auto in = cache->Cached("app.7_1");
  ASSERT_TRUE(in);
  logging::Capture cap;

  auto first = Await(cache->GetAppInfoFromMysql("app.7_1", in, 7, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->AppKey, "key7");
  EXPECT_EQ(first->AppSecret, "");  // one field per completion
  EXPECT_EQ(in->AppKey, "");        // the old record is never changed
  EXPECT_EQ(cache->Cached("app.7_1"), first);

  now_ += 9;
  // Nine seconds after the last query the record passed in comes back as the same pointer,
  // although its secret is still empty.
  EXPECT_EQ(Await(cache->GetAppInfoFromMysql("app.7_1", first, 7, 1)), first);
  now_ += 1;
  auto second = Await(cache->GetAppInfoFromMysql("app.7_1", first, 7, 1));
  EXPECT_EQ(second->AppKey, "key7");
  EXPECT_EQ(second->AppSecret, "secret7");
  EXPECT_EQ(Await(cache->GetAppInfoFromMysql("app.7_1", second, 7, 1)), second);  // complete

  // No record given: the row is the record and is cached; a failed query waits 10 s too.
  auto fresh = Await(cache->GetAppInfoFromMysql("app.js.7_1", nullptr, 7, 1));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(cache->Cached("app.js.7_1"), fresh);
  // Asked twice within the same second; the log count below shows that only the first call reached
  // the database.
  EXPECT_EQ(Await(cache->GetAppInfoFromMysql("app.8_1", nullptr, 8, 1)), nullptr);
  EXPECT_EQ(Await(cache->GetAppInfoFromMysql("app.8_1", nullptr, 8, 1)), nullptr);
  EXPECT_EQ(Await(cache->GetAppInfoFromMysql("app.9_2", nullptr, 9, 2)), nullptr);  // NULL secret
  std::string text = cap.Text();
  // Counts occurrences by searching again from one character past each hit.
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  // One line for two calls: the failed query also started the waiting time. The absent input
  // record prints as <nil>.
  EXPECT_EQ(
      count("GetAppInfoFromMysql err=sql: no rows in result set, key=app.8_1, appInfoIn=<nil>"),
      1u);
  EXPECT_EQ(count("converting NULL to string is unsupported"), 1u);
  // Records with these values passed through the calls above, and none of the captured lines may
  // contain them.
  EXPECT_EQ(text.find("key7"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret7"), std::string::npos) << text;

  // Other brands and no database: never a query.
  for (auto c : {Cache(2), Cache(1, false)}) {
    EXPECT_EQ(Await(c->GetAppInfoFromMysql("app.7_1", nullptr, 7, 1)), nullptr);
    // Not even a query time is noted, so the refusal comes before the bookkeeping.
    EXPECT_EQ(c->QueryTimesSize(), 0u);
  }
}

// The last Deps value, 2, is the size at which old query times are cleared out. It is not a hard
// cap: entries under ten seconds old stay, since dropping them would allow an early repeat query.
// With k1 and k2 at 1000 and k3 at 1005, three are kept; k4 at 1011 removes the first two and
// leaves k3 and k4.
TEST_F(AppInfoTest, QueryTimesStayBounded) {
  auto cache = std::make_shared<AppInfoCache>(
      AppInfoCache::Deps{redis_, sql_, 1, [this] { return now_.load(); }, 2});
  Await(cache->GetAppInfoFromMysql("k1", nullptr, 1, 1));
  Await(cache->GetAppInfoFromMysql("k2", nullptr, 1, 1));
  now_ += 5;
  Await(cache->GetAppInfoFromMysql("k3", nullptr, 1, 1));  // both still young: kept
  EXPECT_EQ(cache->QueryTimesSize(), 3u);
  now_ += 6;
  Await(cache->GetAppInfoFromMysql("k4", nullptr, 1, 1));  // k1, k2 are 11 s old
  EXPECT_EQ(cache->QueryTimesSize(), 2u);
}

// Either id may be a JSON number or a decimal string. A missing or wrongly typed id is reported
// with the whole payload, printed as a map with sorted keys.
TEST_F(AppInfoTest, RuntimeCheckConfigPayloads) {
  auto cache = Cache(1);
  struct Case {
    const char* payload;
    const char* wantError;  // nullptr: handled
  };
  const Case cases[] = {
      {R"({"app_id": 7, "channel_id": "1"})", nullptr},
      {R"({"app_id": "x", "channel_id": 1})", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {R"({"channel_id": 1})", "err: datas=map[channel_id:1]"},
      {R"({"app_id": true, "channel_id": 1})", "err: datas=map[app_id:true channel_id:1]"},
      {R"({"app_id": 6, "channel_id": 6})", nullptr},  // no row: logged, handled
  };
  for (const auto& tc : cases) {
    auto st = Await(cache->FetchMysqlData(tc.payload));
    if (tc.wantError == nullptr) {
      // The text after << is evaluated only when the check fails, so error() is not read on a
      // success.
      EXPECT_TRUE(st.has_value()) << tc.payload << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << tc.payload;
      EXPECT_EQ(st.error().message(), tc.wantError);
    }
  }
  // The single good payload for app 7, channel 1 must have filled all three key forms, each with
  // its secret.
  for (const char* key : {"app.7_1", "app_h5.js.7_1", "app.js.7_1"}) {
    auto rec = cache->Cached(key);
    ASSERT_TRUE(rec) << key;
    EXPECT_EQ(rec->AppSecret, "secret7");
  }
  EXPECT_EQ(cache->Cached("app.6_6"), nullptr);
}

// Store contents nested deeper than the peers' decoders read are refused, never recursed into.
TEST_F(AppInfoTest, DeepNestingIsRefusedWithoutRecursion) {
  // nested(3) gives "[[[]]]".
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const std::string tooDeep = nested(200000);
  const std::string deepest = nested(10000);

  struct Case {
    std::string record;
    bool ok;
  };
  // Stripping one bracket pair from deepest leaves 9999 arrays, and the enclosing object makes
  // 10000 levels, the most that is accepted. The last case shows that the limit also holds inside
  // a field the decoder otherwise ignores.
  const Case records[] = {
      {R"({"versions":)" + tooDeep + "}", false},
      {R"({"versions":)" + deepest.substr(1, deepest.size() - 2) + "}", true},
      {R"({"extra":{"a":)" + tooDeep + "}}", false},
  };
  for (const auto& tc : records) {
    auto r = DecodeAppInfo(tc.record);
    // Prints the size, as the record itself can run to 400000 characters.
    EXPECT_EQ(r.has_value(), tc.ok) << tc.record.size();
    if (!tc.ok && !r) {
      EXPECT_EQ(r.error().message(), "json: exceeded max depth");
    }
  }

  logging::Capture cap;
  auto cache = Cache(1);
  cache->LoadSeed(R"({"a":{"versions":)" + tooDeep + "}}");
  EXPECT_NE(cap.Text().find("load old redis data error: json: exceeded max depth"),
            std::string::npos);
  EXPECT_EQ(cache->Cached("a"), nullptr);

  auto st = Await(cache->FetchMysqlData(R"({"channel_id":1,"x":)" + tooDeep + "}"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: exceeded max depth");
  // As deep as is read: printed whole into the error text.
  auto printed = Await(cache->FetchMysqlData(R"({"channel_id":1,"x":)" +
                                             deepest.substr(1, deepest.size() - 2) + "}"));
  ASSERT_FALSE(printed.has_value());
  // The missing app_id leads to the error that prints the payload: 9999 opening brackets, 9999
  // closing ones, and a final one that ends the map.
  EXPECT_EQ(printed.error().message(),
            "err: datas=map[channel_id:1 x:" + nested(9999).substr(0, 9999) +
                std::string(9999, ']') + "]");
}

// Tries at once and then every 10 ms, up to 1500 times, so it gives up after about 15 s plus the
// time spent in pred.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(AppInfoTest, AnnouncementsRefreshTheCache) {
  auto cache = Cache(1);
  cache->Start(runtime::Io().executor(), std::chrono::milliseconds(20));
  ASSERT_TRUE(redisServer_.Command({"SET", "app.4_4", kRecord}).has_value());
  // Publishes on every attempt, because Redis drops a message that has no subscriber yet and the
  // subscription is set up in the background.
  ASSERT_TRUE(Eventually([&] {
    Await(redis_->Publish("updateappinfo", "app.4_4"));
    return cache->Cached("app.4_4") != nullptr;
  }));
  logging::Capture cap;
  // One publish is enough here: the loop above has already proved that the channel is being
  // listened to.
  ASSERT_TRUE(Await(redis_->Publish("updateappinfo", "app.absent")).has_value());
  EXPECT_TRUE(Eventually(
      [&] { return cap.Text().find("fetch app info error: redis: nil") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] {
    Await(redis_->Publish("runtime_check_config", R"({"app_id":"7","channel_id":1})"));
    return cache->Cached("app.js.7_1") != nullptr;
  }));
  cache->Stop();
  // Gives the raw reply, in which each channel name is followed by its subscriber count; a failed
  // command gives empty text and so counts as not yet.
  auto numsub = [&] {
    return redisServer_.Command({"PUBSUB", "NUMSUB", "updateappinfo", "runtime_check_config"})
        .value_or("");
  };
  ASSERT_TRUE(Eventually([&] {
    return numsub().find("updateappinfo\r\n:0\r\n$20\r\nruntime_check_config\r\n:0") !=
           std::string::npos;
  })) << numsub();

  // Brand 2 does not listen to "runtime_check_config".
  auto other = Cache(2);
  other->Start(runtime::Io().executor(), std::chrono::milliseconds(20));
  // Waits until the first channel has its subscriber; before that, a zero on the second one would
  // prove nothing.
  ASSERT_TRUE(Eventually([&] {
    auto n = redisServer_.Command({"PUBSUB", "NUMSUB", "updateappinfo", "runtime_check_config"});
    return n && n->find("updateappinfo\r\n:1") != std::string::npos;
  }));
  auto n = redisServer_.Command({"PUBSUB", "NUMSUB", "runtime_check_config"});
  EXPECT_NE(n.value_or("").find("runtime_check_config\r\n:0"), std::string::npos) << *n;
  other->Stop();
}

}  // namespace
}  // namespace env
