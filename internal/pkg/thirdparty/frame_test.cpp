/*
 * Tests the frame around the channel adapters: the registry, the wrapper that Get returns, the
 * request parameters, URI splitting and the hook that saves a session after login. Scripted
 * adapters stand behind the wrapper, so a test can compare what the adapter saw and answered with
 * what the caller and the observer received. Observer and clock are replaced through process-wide
 * setters, which is why the fixture undoes them after each test. The session test runs against a
 * Redis server of its own and reads the stored keys back with plain commands.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "configs/thirdparty.h"
#include "internal/env/redis/await.h"
#include "internal/env/redis/client.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "tests/support/redis_server.h"

namespace thirdparty {
namespace {

using env::redis::Await;

// An adapter that answers what it is told and remembers its configuration.
class Scripted : public Thirdpartyer {
 public:
  explicit Scripted(VerifyResult answer) : answer_(std::move(answer)) {}
  runtime::Status Config(const std::string& section) override {
    configured = section;
    if (section.find("bad") != std::string::npos) return runtime::Fail("bad section");
    return runtime::Ok();
  }
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override {
    ++calls;
    // Leaves a mark in the caller's object, which shows that the wrapper hands on the same Params
    // and not a copy.
    params.Set("seen", "1");
    co_return answer_;
  }
  std::string configured;
  int calls = 0;

 private:
  VerifyResult answer_;
};

// The tests install lambdas that refer to their own local variables. Left in place, the observer
// or clock would be called after those variables are gone, so TearDown removes both along with the
// registered adapters and the loaded configuration.
class FrameTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetForTest();
    configs::ResetThirdPartyForTest();
    SetVerifyObserverForTest(nullptr);
    SetClockForTest(nullptr);
  }
};

TEST_F(FrameTest, RegistryIsExactAndLastRegistrationWins) {
  auto first = std::make_shared<Scripted>(Result{.UserName = "first"});
  auto second = std::make_shared<Scripted>(Result{.UserName = "second"});
  Set("wechat", first);
  Set("qq", std::make_shared<Scripted>(Result{}));
  Set("wechat", second);

  // Keys come out sorted, not in order of registration, and a name registered twice is listed
  // once.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"qq", "wechat"}));
  // Neither letter case nor a trailing space is forgiven in a name; an unknown name gives nullptr.
  EXPECT_EQ(Get("WeChat"), nullptr);
  EXPECT_EQ(Get("wechat "), nullptr);
  auto w = Get("wechat");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->adapter(), second);
  EXPECT_EQ(w->userFrom(), "wechat");
  EXPECT_EQ(w->prometheusMethod(), "tp_verify_wechat");

  // The section reaches only the adapter registered last, through the callback table.
  ASSERT_TRUE(configs::InitThirdPartyText("userfrom:\n  wechat: 142\nwechat:\n  appid: wx1\n",
                                          "thirdparty.yaml")
                  .has_value());
  // The replaced adapter is still alive through `first`, so its empty `configured` proves that no
  // section was handed to it.
  EXPECT_EQ(first->configured, "");
  EXPECT_NE(second->configured.find("appid: wx1"), std::string::npos) << second->configured;
  EXPECT_EQ(configs::ConfigCallbackKeys(), (std::vector<std::string>{"qq", "wechat"}));
}

TEST_F(FrameTest, WrapperTimesAndPassesTheOutcomeThrough) {
  struct Obs {
    std::string method;
    bool failed;
    std::int64_t ms;
  };
  std::vector<Obs> seen;
  SetVerifyObserverForTest([&](std::string_view m, bool failed, std::int64_t ms) {
    seen.push_back({std::string(m), failed, ms});
  });
  // Each reading of the clock moves it on by the next step.
  std::vector<std::chrono::microseconds> steps;
  std::size_t step = 0;
  auto t = std::chrono::steady_clock::time_point{};
  // The vector's at() throws when the clock is read more often than there are steps, so an extra
  // reading in the wrapper would not pass unnoticed.
  SetClockForTest([&] {
    t += steps.at(step++);
    return t;
  });

  struct Case {
    const char* name;
    VerifyResult answer;
    std::chrono::microseconds took;
    bool failed;
    std::int64_t ms;
  };
  const Case cases[] = {
      {"fast success", Result{.UserName = "u1", .Sex = 1}, std::chrono::microseconds(900), false,
       0},
      {"refusal with text", Refused(4001, runtime::Error("channel refused")),
       std::chrono::microseconds(12999), true, 12},
      {"failure with default text", Failed("param(uid) is required"),
       std::chrono::microseconds(1000), true, 1},
  };
  for (const auto& c : cases) {
    seen.clear();
    // The first step comes before the starting reading and must not count. For the first case the
    // readings are 5 and 905 microseconds; the 900 between them are reported as 0 ms. The second
    // case, 12999 microseconds, gives 12: the time is cut to whole milliseconds, not rounded.
    steps = {std::chrono::microseconds(5), c.took};
    step = 0;
    auto adapter = std::make_shared<Scripted>(c.answer);
    // Registering under the same name again replaces the adapter of the previous case, so `calls`
    // starts from 0 each time.
    Set("demo", adapter);
    Params p;
    auto got = Await(Get("demo")->Verify(p));
    EXPECT_EQ(adapter->calls, 1) << c.name;
    EXPECT_EQ(p.Get("seen"), "1") << c.name;
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, "tp_verify_demo") << c.name;
    EXPECT_EQ(seen[0].failed, c.failed) << c.name;
    EXPECT_EQ(seen[0].ms, c.ms) << c.name;
    ASSERT_EQ(got.has_value(), c.answer.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->UserName, c.answer->UserName);
    } else {
      // Both parts of a failure must survive the wrapper: the error itself and the message `Msg`,
      // which stays empty when the adapter gave none.
      EXPECT_EQ(got.error().err, c.answer.error().err) << c.name;
      EXPECT_EQ(got.error().Msg, c.answer.error().Msg) << c.name;
    }
  }
}

TEST_F(FrameTest, WrapperGuardsReservedParametersAndEmptyAccountNames) {
  // Sees the parameters as the adapter is handed them.
  class Probe : public Thirdpartyer {
   public:
    runtime::Status Config(const std::string&) override { return runtime::Ok(); }
    boost::asio::awaitable<VerifyResult> Verify(Params& params) override {
      seen = params.RawParams;
      co_return Result{.UserName = params.Get("name"), .OpenID = "o1"};
    }
    utils::QueryValues seen;
  };
  std::vector<bool> failed;
  SetVerifyObserverForTest(
      [&](std::string_view, bool f, std::int64_t) { failed.push_back(f); });
  auto probe = std::make_shared<Probe>();
  Set("probe", probe);

  Params p;
  p.RawParams = {{"name", {"u1"}}, {"openid", {"o1"}}};
  // Plants a client value under each reserved name; the adapter must be handed just `name` and
  // `openid`.
  for (std::string_view k : kReservedParams) p.RawParams[std::string(k)] = {"client"};
  auto got = Await(Get("probe")->Verify(p));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(probe->seen, (utils::QueryValues{{"name", {"u1"}}, {"openid", {"o1"}}}));

  Params empty;
  // No `name` is sent, so the probe succeeds with an empty UserName, and the wrapper has to turn
  // that success into a failure.
  empty.RawParams = {{"wechat_code_verified", {"1"}}};
  auto refused = Await(Get("probe")->Verify(empty));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().err.message(), "empty account name");
  EXPECT_EQ(refused.error().Msg, "");
  // The one parameter sent was a reserved name, and it was removed before the adapter ran.
  EXPECT_TRUE(probe->seen.empty());
  // The second entry is true although the adapter itself succeeded: the observer is told the
  // outcome after the check for an empty name.
  EXPECT_EQ(failed, (std::vector<bool>{false, true}));
}

TEST_F(FrameTest, WrapperFeedsTheLatencyHistogram) {
  // The histogram carries the host as a label, so a fixed host name is supplied to make the
  // expected line predictable.
  ASSERT_TRUE(prom::InitWithHost("loginsvr", "tp", "release", true, [] {
                return std::string("10.0.0.1");
              }).has_value());
  Set("tessimx", std::make_shared<Scripted>(Failed("nope")));
  Params p;
  (void)Await(Get("tessimx")->Verify(p));
  const std::string text = prom::Exposition();
  EXPECT_NE(text.find("error=\"true\",host=\"10.0.0.1\",method=\"tp_verify_tessimx\""),
            std::string::npos)
      << text;
}

TEST(ParamsTest, RequestParameters) {
  Params p;
  // Covers the three shapes of a key: several values, an empty first value, and no values at all.
  // Get reads the first value only, so "empty" gives "" and not "x".
  p.RawParams = {{"a", {"1", "2"}}, {"empty", {"", "x"}}, {"none", {}}};
  EXPECT_EQ(p.Get("a"), "1");
  EXPECT_EQ(p.Get("empty"), "");
  EXPECT_EQ(p.Get("none"), "");
  EXPECT_EQ(p.Get("A"), "");
  // Set replaces the whole list, so "1" and "2" are both gone, while Add below appends to it.
  p.Set("a", "9");
  EXPECT_EQ(p.RawParams["a"], std::vector<std::string>{"9"});
  p.Add("b", "x");
  p.Add("b", "y");
  EXPECT_EQ(p.RawParams["b"], (std::vector<std::string>{"x", "y"}));
  p.Del("b");
  EXPECT_FALSE(p.RawParams.contains("b"));

  p.SetExt(std::string("record"));
  EXPECT_EQ(std::any_cast<std::string>(p.GetExt()), "record");
}

TEST(ParamsTest, JSONBodyWalks) {
  Params p;
  // Before a JSON body is attached, lookups answer with an empty text or nullptr instead of
  // failing.
  EXPECT_EQ(p.GetValue("k"), "");
  EXPECT_EQ(p.GetMap({"k"}), nullptr);
  p.RawParamsMap = std::make_shared<nlohmann::json>(nlohmann::json::parse(
      R"({"s":"text","n":7,"f":7.5,"m":{"inner":{"deep":"d","i":-3},"s":"t"},"l":[1]})"));
  EXPECT_EQ(p.GetValue("s"), "text");
  EXPECT_EQ(p.GetValue("n"), "");
  // GetMap gives objects only. An empty path, a text, an array and a step through a text all end
  // in nullptr.
  EXPECT_EQ(p.GetMap({}), nullptr);
  ASSERT_NE(p.GetMap({"m", "inner"}), nullptr);
  EXPECT_EQ(p.GetMap({"m", "s"}), nullptr);
  EXPECT_EQ(p.GetMap({"l"}), nullptr);
  EXPECT_EQ(p.GetMap({"s", "x"}), nullptr);
  EXPECT_EQ(p.GetMapStr({"m", "inner", "deep"}), "d");
  EXPECT_EQ(p.GetMapStr({"m", "missing"}), "");
  // Numbers of a JSON body are never machine integers to the platform's callers.
  for (const auto& path : std::vector<std::vector<std::string>>{
           {"m", "inner", "i"}, {"n"}, {"f"}, {"s"}, {"missing"}}) {
    EXPECT_EQ(p.GetMapInt(path), 0) << path.back();
  }
}

TEST(ParamsTest, SplitURI) {
  struct Case {
    const char* uri;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"https://  api.example.test /login/other?type=qq",
       {"api.example.test", "login", "other?type=qq"}},
      {"http://h/a//b/", {"h", "a", "", "b", ""}},
      {"/path", {"", "path"}},
      {"host", {"host"}},
      {"ftp://x/y", {"ftp:", "", "x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitURI(c.uri), c.want) << c.uri;
}

TEST(AfterLoginTest, WritesTheSessionHashWithADayToLive) {
  testsupport::RedisServer server;
  auto client =
      Await(env::redis::Client::Open({.addr = server.address()}, runtime::Io().executor()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  SetBusinessRedis(*client);

  AfterLoginFn hook = SaveSession({{"session_key", "sk-1"}, {"openid", "o 1"}});
  Await(hook(100234, Result{}));
  // Command returns the raw protocol reply: "$4" announces a text of four bytes, and ":" below
  // starts an integer.
  EXPECT_EQ(server.Command({"HGET", "user_100234", "session_key"}).value_or("?"), "$4\r\nsk-1\r\n");
  EXPECT_EQ(server.Command({"HGET", "user_100234", "openid"}).value_or("?"), "$3\r\no 1\r\n");
  auto ttl = server.Command({"TTL", "user_100234"}).value_or("?");
  ASSERT_TRUE(ttl.starts_with(":")) << ttl;
  const int secs = std::stoi(ttl.substr(1));
  // The remaining life counts down from 86400 seconds, so the check leaves room for time passing
  // since the write.
  EXPECT_GT(secs, 86000);
  EXPECT_LE(secs, 86400);

  // A failing store does not reach the login: the hook just returns.
  ASSERT_TRUE(server.Command({"SET", "user_7", "text"}).has_value());
  Await(SaveSession({{"k", "v"}})(7, Result{}));
  EXPECT_EQ(server.Command({"GET", "user_7"}).value_or("?"), "$4\r\ntext\r\n");

  // Start-up refuses to go on with a store missing.
  class NoInfos : public AppInfoSource {
    boost::asio::awaitable<runtime::Result<std::shared_ptr<AppInfo>>> GetAppInfo(
        std::string) override {
      co_return runtime::Fail("none");
    }
    boost::asio::awaitable<std::shared_ptr<AppInfo>> GetAppInfoFromMysql(
        std::string, std::shared_ptr<AppInfo> in, std::uint32_t, std::uint32_t) override {
      co_return in;
    }
  };
  // Each call leaves out one of the two stores, and the error names the one that is absent.
  auto noRedis = InstallStores(nullptr, std::make_shared<NoInfos>());
  ASSERT_FALSE(noRedis);
  EXPECT_EQ(noRedis.error().message(), "channel adapters: no business redis");
  auto noCache = InstallStores(*client, nullptr);
  ASSERT_FALSE(noCache);
  EXPECT_EQ(noCache.error().message(), "channel adapters: no app info cache");
  EXPECT_TRUE(InstallStores(*client, std::make_shared<NoInfos>()));
  // This test has no fixture to clean up after it, so it takes the process-wide stores out itself.
  SetAppInfoSource(nullptr);

  SetBusinessRedis(nullptr);
  Await(SaveSession({{"k", "v"}})(8, Result{}));  // no store installed: nothing happens
  EXPECT_EQ(server.Command({"EXISTS", "user_8"}).value_or("?"), ":0\r\n");
  (*client)->Close();
}

}  // namespace
}  // namespace thirdparty
