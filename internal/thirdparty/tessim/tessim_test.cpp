/*
 * Runs the tessim adapter against application records held in memory, with openids sealed by the
 * SDK itself. Seal makes the openid, Request wraps it with an application and channel, and Await
 * runs the Verify coroutine to its result, while TableAppInfos answers the lookups made on the
 * way. Each test gets a new table, which the fixture installs as the process-wide source and
 * removes afterwards. The SDK's key table is shared as well, so each test that fills it uses
 * application ids that no other test here puts there.
 */
#include "internal/thirdparty/tessim/tessim.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "configs/thirdparty.h"
#include "dizazovi/openid.h"
#include "internal/const/const.h"
#include "internal/env/redis/await.h"
#include "internal/pkg/thirdparty/stores.h"

namespace thirdparty::tessim {
namespace {

using env::redis::Await;

// Exactly 16 characters, a valid AES key size; a 20-character key is refused in the table below.
constexpr char kAppKey[] = "app-key-7-1-0016";

// The application-info cache as a table: `redis` answers GetAppInfo, `mysql` completes or
// supplies records.
class TableAppInfos : public AppInfoSource {
 public:
  boost::asio::awaitable<runtime::Result<std::shared_ptr<AppInfo>>> GetAppInfo(
      std::string key) override {
    std::lock_guard lock(mu);
    // Counted before the search, so misses count too. KeysAreCachedOnlyWhenUsable reads this
    // number to tell a cached cipher from a new lookup.
    ++lookups;
    auto it = redis.find(key);
    if (it == redis.end()) co_return runtime::Fail("redis: nil");
    // A copy is handed out, so filling in an empty AppKey later changes only the caller's record
    // and not the table.
    co_return std::make_shared<AppInfo>(it->second);
  }
  boost::asio::awaitable<std::shared_ptr<AppInfo>> GetAppInfoFromMysql(std::string key,
                                                                       std::shared_ptr<AppInfo> in,
                                                                       std::uint32_t,
                                                                       std::uint32_t) override {
    std::lock_guard lock(mu);
    auto it = mysql.find(key);
    // Without a row the input comes back as it was. For application 12 that is null, which makes
    // the adapter refuse with the first lookup's error; for application 8 it is the record whose
    // key is still empty.
    if (it == mysql.end()) co_return in;
    if (!in) co_return std::make_shared<AppInfo>(it->second);
    if (in->AppKey.empty()) in->AppKey = it->second.AppKey;
    co_return in;
  }
  std::mutex mu;
  std::map<std::string, AppInfo> redis;
  std::map<std::string, AppInfo> mysql;
  int lookups = 0;
};

Params Request(std::uint32_t app, std::uint32_t channel, utils::QueryValues q) {
  Params p;
  p.NodeContext.AppID = app;
  p.NodeContext.ChannelID = channel;
  p.RawParams = std::move(q);
  return p;
}

// Sealed for application 7, channel 1 unless told otherwise ("" leaves the key out).
std::string Seal(std::string_view key, std::string_view playerID, std::string_view app = "7",
                 std::string_view channel = "1") {
  // value() throws on a key the SDK refuses, so a test with a badly sized sealing key stops here
  // rather than sending a useless openid.
  auto aes = dizazovi::NewAESData(key).value();
  return dizazovi::EncryptOpenIDDataWithKey(*aes, "tr", app, channel, "sdk", playerID, "").value();
}

class TessimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each application stands for one way to a key: 7 has it at once, 8 has none anywhere, 9 has
    // one of the wrong size, 10 is completed from MySQL and 11 exists only there. Application 12
    // is left out on purpose and serves as the unknown one.
    infos = std::make_shared<TableAppInfos>();
    infos->redis["app.7_1"] = {.AppID = "7", .ChannelID = "1", .AppKey = kAppKey};
    infos->redis["app.8_1"] = {.AppID = "8"};  // key empty everywhere
    infos->redis["app.9_1"] = {.AppID = "9", .AppKey = "key-of-20-characters"};
    infos->redis["app.10_1"] = {.AppID = "10"};
    infos->mysql["app.10_1"] = {.AppKey = kAppKey};  // completed from MySQL
    infos->mysql["app.11_1"] = {.AppKey = kAppKey};  // only in MySQL
    SetAppInfoSource(infos);
  }
  void TearDown() override { SetAppInfoSource(nullptr); }
  std::shared_ptr<TableAppInfos> infos;
};

TEST_F(TessimTest, VerifyTable) {
  // Sealed for application 7, yet also sent for 8, 9 and 12. Those are refused while the key is
  // being found or turned into a cipher, before the data is opened, so the mismatch plays no part.
  // The successes for 10 and 11 need openids sealed with their own ids.
  const std::string good = Seal(kAppKey, "tsm-1001");
  struct Case {
    const char* name;
    std::uint32_t app;
    utils::QueryValues q;
    const char* code;    // refusal code word, "" for success
    std::string detail;  // the refusal's error
  };
  const Case cases[] = {
      {"success",
       7,
       {{"openid", {good}}, {"nickname", {"Ann"}}, {"avatarurl", {"http://a/1"}}},
       "",
       ""},
      {"no openid", 7, {}, "EC_TESSIM_PARAMS", "empty openid"},
      {"empty openid", 7, {{"openid", {""}}}, "EC_TESSIM_PARAMS", "empty openid"},
      {"unknown application", 12, {{"openid", {good}}}, "EC_TESSIM_PARAMS(APP)", "redis: nil"},
      {"empty application key",
       8,
       {{"openid", {good}}},
       "EC_TESSIM_APPKEY(EMPTY)",
       "empty appkey of app.8_1"},
      {"20-character key",
       9,
       {{"openid", {good}}},
       "EC_TESSIM_PARAMS(KEY)",
       "crypto/aes: invalid key size 20"},
      {"sealed under another key",
       7,
       {{"openid", {Seal("another-key-0016", "tsm-1001")}}},
       "EC_TESSIM_PARAMS",
       "illegal openid: invalid openid"},
      {"not sealed at all",
       7,
       {{"openid", {"tsm-1001"}}},
       "EC_TESSIM_PARAMS",
       "illegal openid: invalid openid"},
      // Every login reply carries data sealed with an empty openid: never an account.
      {"sealed empty openid",
       7,
       {{"openid", {Seal(kAppKey, "")}}},
       "EC_TESSIM_PARAMS",
       "illegal openid: empty openid"},
      {"key completed from MySQL", 10, {{"openid", {Seal(kAppKey, "tsm-1001", "10")}}}, "", ""},
      {"record only in MySQL", 11, {{"openid", {Seal(kAppKey, "tsm-1001", "11")}}}, "", ""},
  };
  // One adapter serves all the cases, so after the first success application 7 is answered from
  // the cache. The openid sealed under another key is thus tried against the cached cipher.
  Tessim adapter;
  for (const auto& c : cases) {
    // Verify takes the parameters by reference, so they need a named object that lives until Await
    // returns.
    Params p = Request(c.app, 1, c.q);
    auto got = Await(adapter.Verify(p));
    if (!*c.code) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().err.message();
      EXPECT_EQ(got->UserName, "tsm-1001") << c.name;
      // The result's OpenID is the sealed text that was sent, not the id found inside it.
      EXPECT_EQ(got->OpenID, c.q.at("openid").front()) << c.name;
      EXPECT_EQ(got->UserFrom, 0) << c.name;
      EXPECT_EQ(got->UnionID, "") << c.name;
      EXPECT_FALSE(got->AfterLogin) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().err.message(), c.detail) << c.name;
    // The expected client message is built from the same code word and error text, so a right
    // error under a wrong code word still fails.
    EXPECT_EQ(got.error().Msg, consts::ClientErrorRet(c.code, runtime::Error(c.detail))) << c.name;
  }
  Params p = Request(7, 1, {{"openid", {good}}, {"nickname", {"Ann"}}, {"avatarurl", {"a.png"}}});
  auto got = Await(adapter.Verify(p));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->NickName, "Ann");
  EXPECT_EQ(got->AvatarURL, "a.png");
}

TEST_F(TessimTest, RecordMustNameTheRequestsApplicationAndChannel) {
  // An empty app or channel leaves that id out of the sealed data, and an id that is absent is not
  // compared. Those present are compared as text with the request's numbers, so "07" does not
  // match 7.
  const struct {
    const char* name;
    const char* app;
    const char* channel;
    bool ok;
  } cases[] = {
      {"both match", "7", "1", true},
      {"both absent", "", "", true},
      {"only the application, matching", "7", "", true},
      {"only the channel, matching", "", "1", true},
      {"another application", "8", "1", false},
      {"another channel", "7", "2", false},
      {"application with a leading zero", "07", "1", false},
  };
  Tessim adapter;
  for (const auto& c : cases) {
    Params p = Request(7, 1, {{"openid", {Seal(kAppKey, "tsm-7", c.app, c.channel)}}});
    auto got = Await(adapter.Verify(p));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().err.message();
      EXPECT_EQ(got->UserName, "tsm-7") << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    // The same words as for a text that cannot be opened, so the reply does not tell that the key
    // was right.
    EXPECT_EQ(got.error().err.message(), "illegal openid: invalid openid") << c.name;
    EXPECT_EQ(got.error().Msg, consts::ClientErrorRet("EC_TESSIM_PARAMS",
                                                      runtime::Error("illegal openid: invalid openid")))
        << c.name;
  }

  // This server's own login data for the same application is refused too.
  ASSERT_TRUE(dizazovi::AddAESKey("7", "1", kAppKey));
  auto virt = dizazovi::GenerateVirtualLoginData("tr", "7", "1", "1001");
  ASSERT_TRUE(virt.has_value());
  Params p = Request(7, 1, {{"openid", {*virt}}});
  auto got = Await(adapter.Verify(p));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().err.message(), "illegal openid: empty openid");
}

TEST_F(TessimTest, KeysAreCachedOnlyWhenUsable) {
  Tessim adapter;
  // Sealed without application or channel, so that one openid is acceptable for both 7 and 8 once
  // they share a key.
  const std::string good = Seal(kAppKey, "p", "", "");
  auto verify = [&](std::uint32_t app) {
    Params p = Request(app, 1, {{"openid", {good}}});
    return Await(adapter.Verify(p));
  };
  ASSERT_TRUE(verify(7).has_value());
  ASSERT_TRUE(verify(7).has_value());
  // Two logins and one lookup: the second used the cached cipher.
  EXPECT_EQ(infos->lookups, 1);

  // An empty key is not cached: the next request looks it up again and finds the new key.
  EXPECT_FALSE(verify(8).has_value());
  EXPECT_EQ(infos->lookups, 2);
  infos->redis["app.8_1"].AppKey = kAppKey;
  EXPECT_TRUE(verify(8).has_value());
  EXPECT_EQ(infos->lookups, 3);

  // Config empties the cache.
  ASSERT_TRUE(adapter.Config("").has_value());
  // Application 7 was cached before Config ran, so the fourth lookup shows that its entry is gone.
  ASSERT_TRUE(verify(7).has_value());
  EXPECT_EQ(infos->lookups, 4);
}

TEST_F(TessimTest, ConfigFillsTheSDKTable) {
  Tessim adapter;
  // One channel id is quoted and the other is not; both are read as plain text, so "3" and "4"
  // find them.
  ASSERT_TRUE(adapter.Config("1201:\n  \"3\": cfg-key-1201-016\n1202:\n  4: cfg-key-1202-016\n")
                  .has_value());
  EXPECT_NE(dizazovi::GetAESKey("1201", "3"), nullptr);
  EXPECT_NE(dizazovi::GetAESKey("1202", "4"), nullptr);

  struct Case {
    const char* name;
    const char* yaml;
    const char* want;
  };
  // The bad key has 12 characters. Its expected error gives the ids and the size but not the key
  // itself.
  const Case cases[] = {
      {"not a map", "- a\n- b\n", "yaml: tessim must be a map of application ids"},
      {"channels not a map", "1203: text\n", "yaml: tessim.1203 must be a map of channel ids"},
      {"bad key", "1204:\n  \"5\": short-secret\n",
       "invalid appkey(appid=1204, channelid=5): crypto/aes: invalid key size 12"},
  };
  for (const auto& c : cases) {
    auto st = adapter.Config(c.yaml);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  auto broken = adapter.Config("1205: [unclosed\n");
  ASSERT_FALSE(broken.has_value());
  // Only the start is compared, because the position and the wording after it come from the YAML
  // library.
  EXPECT_TRUE(broken.error().message().starts_with("yaml: line")) << broken.error().message();
}

TEST_F(TessimTest, RegisteredUnderItsKeyAndConfiguredFromItsSection) {
  Register();
  auto w = Get("tessim");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->prometheusMethod(), "tp_verify_tessim");
  // Register comes first, so that the adapter is there when the configuration is read. That its
  // Config was given the section shows in the SDK's table, which now holds the key for 1301.
  ASSERT_TRUE(configs::InitThirdPartyText(
                  "userfrom:\n  tessim: 136\ntessim:\n  \"1301\":\n    \"1\": cfg-key-1301-016\n",
                  "thirdparty.yaml")
                  .has_value());
  EXPECT_NE(dizazovi::GetAESKey("1301", "1"), nullptr);

  Params p = Request(7, 1, {{"openid", {Seal(kAppKey, "via-registry")}}});
  auto got = Await(w->Verify(p));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->UserName, "via-registry");
  // The registry and the loaded configuration belong to the whole process, so both are reset
  // before the next test.
  ResetForTest();
  configs::ResetThirdPartyForTest();
}

}  // namespace
}  // namespace thirdparty::tessim
