/*
 * Drives the WeChat adapter end to end through its public Verify, with a fake HTTP server in place
 * of WeChat and a stub in place of the application-info store. The fixture installs both and the
 * configuration before each test; a test then routes the replies it wants, logs in, and compares
 * the result, the side keys left in the parameters, the requests that went out and the log. The
 * info source, the brand, the rate limiter and the Redis client are reached through free functions
 * and outlive a test, so whoever changes them has to put them back. The last two tests cover the
 * shared concurrency limit and the hook run after login.
 */
#include "internal/thirdparty/wechat/wechat.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>

#include "configs/configs.h"
#include "internal/env/redis/await.h"
#include "internal/env/redis/client.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/runtime/io.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/thirdparty/testkit/minigame.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "tests/support/redis_server.h"
#include "utils/codec.h"

namespace thirdparty::wechat {
namespace {

using env::redis::Await;
using testkit::B64;
using testkit::SealMiniGameData;
using testkit::Want;
using testsupport::HttpReply;

// Contains only characters that query escaping leaves alone, so the expected request targets can
// include it verbatim. The failure tests also search errors for this text.
constexpr char kSecret[] = "wx-app-secret-1";
// Key and iv are 16 bytes each, the AES-128 key size and the AES block size. The mini game cases
// with a 15-byte iv and a 20-byte key depart from exactly these lengths.
constexpr char kSessionKey[] = "sk-of-16-bytes!!";
constexpr char kIV[] = "iv-of-16-bytes!!";

// The first path element is not "index", so this address counts as an app login; the two below
// differ only in the second element, which selects the base or the full mini game login.
constexpr char kApp[] = "https://h/login/wechat";
constexpr char kMiniBase[] = "https://h/index/smallloginbase";
constexpr char kMiniFull[] = "https://h/index/smalllogin";

// Every application-info key has a record; the keys asked for are kept.
class Infos : public AppInfoSource {
 public:
  boost::asio::awaitable<runtime::Result<std::shared_ptr<AppInfo>>> GetAppInfo(
      std::string key) override {
    // A login may run on another thread than the test body that calls Last, hence the lock.
    // Nothing is awaited while it is held, so it is released on the thread that took it.
    std::lock_guard lock(mu);
    asked.push_back(key);
    // Application 8 is the exception that has no record. The text comes back to the test inside
    // "getAppInfo error: redis: nil".
    if (key.starts_with("app.8_")) co_return runtime::Fail("redis: nil");
    co_return std::make_shared<AppInfo>(AppInfo{.AppSecret = kSecret});
  }
  // Hands back the record it was given, so the secret from GetAppInfo is the one that reaches the
  // requests.
  boost::asio::awaitable<std::shared_ptr<AppInfo>> GetAppInfoFromMysql(
      std::string, std::shared_ptr<AppInfo> in, std::uint32_t, std::uint32_t) override {
    co_return in;
  }
  std::string Last() {
    std::lock_guard lock(mu);
    return asked.empty() ? "" : asked.back();
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

// Base64 text may contain "+", "/" and "=", and a bare "+" in a query is commonly read as a space,
// so such values are escaped before they are put in a login query.
std::string Q(std::string_view v) { return utils::QueryEscape(v); }

// A parameter after the login; "<absent>" when the login did not write it.
std::string Side(const Params& p, std::string_view key) {
  // Looks the key up first so that a key written with an empty value can be told from one never
  // written. Both occur: a mini game login writes an empty wechat_access_token, a second login
  // writes none.
  return p.RawParams.contains(key) ? p.Get(key) : "<absent>";
}

// Installs otherwise default options with just the brand set. The assertion is fatal only for this
// helper: a failed install is reported, but the calling test carries on.
void UseBrand(std::int64_t id) {
  configs::EnvOpt opt;
  opt.Brand.ID = id;
  ASSERT_TRUE(configs::Install(std::move(opt)));
}

// Gives each test a fresh harness and a fresh list of asked keys, while the adapter under test is
// the one registered under "wechat".
class WechatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    infos = std::make_shared<Infos>();
    SetAppInfoSource(infos);
    UseBrand(1);
    // The %s places are filled in order, so their sequence here must match the order in which the
    // adapter passes its values. 142 is what UserFrom must show after a login with a code.
    ASSERT_TRUE(h.Configure(
        "userfrom:\n  wechat: 142\n"
        "wechat:\n"
        "  oauth2_url: {fake}/sns/oauth2/access_token?appid=%s&secret=%s&code=%s\n"
        "  userinfo_url: {fake}/sns/userinfo?access_token=%s&openid=%s\n"
        "  jscode2session_url: {fake}/sns/jscode2session?appid=%s&secret=%s&js_code=%s"
        "&grant_type=authorization_code\n"));
  }
  // Takes back the stub source and the brand so that later tests in the same process do not
  // inherit them.
  void TearDown() override {
    SetAppInfoSource(nullptr);
    UseBrand(0);
  }

  // Carries the parameters along with the result because Verify writes its side keys into them.
  struct Outcome {
    VerifyResult res;
    Params params;
  };
  // Runs one login to its end and only then moves the parameters out, as Verify works on them by
  // reference. The defaults, application 7 and channel 1, lead to the record key "app.7_1".
  Outcome Login(std::string query, std::string uri = kApp, std::uint32_t channel = 1,
                std::uint32_t app = 7) {
    Params p = h.MakeParams({.query = std::move(query), .appID = app, .channelID = channel,
                             .uri = std::move(uri)});
    auto res = Await(Get("wechat")->Verify(p));
    return {std::move(res), std::move(p)};
  }
  // A template because a reply is either a fixed HttpReply or a function that computes one, as the
  // slot test needs in order to hold an answer back. Routing the same path again replaces the
  // earlier reply.
  template <class Reply>
  void Jscode2Session(Reply reply) {
    h.Fake().Route("GET", "/sns/jscode2session", std::move(reply));
  }

  testkit::AdapterHarness h;
  std::shared_ptr<Infos> infos;
};

TEST_F(WechatTest, PathChoosesSourceTypeAndApplicationRecord) {
  struct Case {
    const char* name;
    std::int64_t brand;
    std::uint32_t channel;
    std::string uri;
    std::string extra;  // further query
    // Expected wechat_login_from (1 app, 2 mini game) and wechat_login_type (1 base, 2 full).
    int from, type;
    std::string key, region;
  };
  // Elements are counted after splitting the path at "/", with the empty text before the first
  // slash as element 0. In /index/smalllogin/a/b/c/cn.json, "index" is 1, "smalllogin" is 2 and
  // "cn.json" is 6: the login is a full mini game one, the .json ending moves the record key to
  // "app.js.7_1", and the region becomes "cn.json" without the query. Element 1 is compared
  // exactly, element 2 without regard to case. Under brand 3, channels 800 and 900 take the
  // "app_h5.js." key on the mini path, and 900 still reports source 1.
  const Case cases[] = {
      {"app path", 1, 1, kApp, "", 1, 1, "app.7_1", "<absent>"},
      {"mini base", 1, 1, kMiniBase, "", 2, 1, "app.7_1", "<absent>"},
      {"mini full, mixed case", 1, 1, "https://h/index/SmallLogin", "", 2, 2, "app.7_1",
       "<absent>"},
      {"Index is not index", 1, 1, "https://h/Index/smalllogin", "", 1, 1, "app.7_1",
       "<absent>"},
      {"no element 2", 1, 1, "https://h/index", "", 1, 1, "app.7_1", "<absent>"},
      {"json in element 4", 1, 1, "https://h/index/smallloginbase/x/game.json", "", 2, 1,
       "app.js.7_1", "<absent>"},
      {"json in element 6, region", 1, 1, "https://h/index/smalllogin/a/b/c/cn.json?v=1", "", 2,
       2, "app.js.7_1", "cn.json"},
      {"region from element 6", 1, 1, "https://h/index/smalllogin/a/b/c/eu?v=1", "", 2, 2,
       "app.7_1", "eu"},
      {"client region kept", 1, 1, "https://h/index/smalllogin/a/b/c/eu", "&region=us", 2, 2,
       "app.7_1", "us"},
      {"region only on mini paths", 1, 1, "https://h/login/x/a/b/c/eu", "", 1, 1, "app.7_1",
       "<absent>"},
      {"brand 3, channel 800", 3, 800, kMiniFull, "", 2, 2, "app_h5.js.7_800", "<absent>"},
      {"brand 3, channel 900", 3, 900, kMiniFull, "", 1, 2, "app_h5.js.7_900", "<absent>"},
      {"brand 3, other channel ignores json", 3, 5, "https://h/index/smalllogin/x/a.json", "", 2,
       2, "app.7_5", "<absent>"},
      {"brand 3, app path", 3, 800, kApp, "", 1, 1, "app.7_800", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseBrand(c.brand);
    // Code and openid: no exchange, so only the path decides.
    auto [res, p] = Login("wechat_id=wx1&code=c1&openid=wxo1" + c.extra, c.uri, c.channel);
    // Ends the test on failure, since the checks below dereference the result.
    ASSERT_TRUE(res.has_value()) << res.error().err.message();
    EXPECT_EQ(infos->Last(), c.key);
    EXPECT_EQ(res->UserName, "wx" + utils::Md5Sum("wxo1"));  // prefixed even with "wx"
    EXPECT_EQ(res->UserFrom, 142);
    // Having a code is not enough: with an openid beside it no exchange takes place, so neither
    // this flag nor the wechat_code_verified key may be set.
    EXPECT_FALSE(res->CodeVerified);
    EXPECT_EQ(Side(p, "wechat_login_from"), std::to_string(c.from));
    EXPECT_EQ(Side(p, "wechat_login_type"), std::to_string(c.type));
    EXPECT_EQ(Side(p, "origin_openid"), "wxo1");
    // The openid doubles as udid only for source 2. The channel 900 case shows that the source
    // decides, not the path: it uses a mini path but has source 1 and gets no udid.
    EXPECT_EQ(Side(p, "udid"), c.from == 2 ? "wxo1" : "<absent>");
    EXPECT_EQ(Side(p, "region"), c.region);
    EXPECT_EQ(Side(p, "wechat_code_verified"), "<absent>");
    EXPECT_EQ(Side(p, "wechat_access_token"), "<absent>");
  }
  // Holds over all cases together: not one of them contacted WeChat.
  EXPECT_EQ(h.Fake().RequestCount(), 0u);
}

TEST_F(WechatTest, SecondLoginAndRefusedRequests) {
  struct Case {
    const char* name;
    std::string query;
    Want want;
  };
  // Without a code, an openid that starts with "wx" becomes the user name as it is, even when it
  // is just "wx"; anything else, such as "w", turns into "wx" plus its MD5. A code and an openid
  // that are present but empty count as missing.
  const Case cases[] = {
      {"wx openid kept", "wechat_id=wx1&openid=wx123", {.UserName = "wx123", .OpenID = "wx123"}},
      {"wx alone kept", "wechat_id=wx1&openid=wx", {.UserName = "wx"}},
      {"other openid hashed", "wechat_id=wx1&openid=w", {.UserName = "wx" + utils::Md5Sum("w")}},
      {"no wechat_id", "openid=wx123", {.Err = "param(wechat_id) is required", .Msg = ""}},
      {"neither", "wechat_id=wx1&code=&openid=",
       {.Err = "param(openid) or param(code) is required", .Msg = ""}},
      {"unknown application", "wechat_id=wx1&code=c1",
       {.Err = "getAppInfo error: redis: nil", .Msg = ""}},
  };
  for (const auto& c : cases) {
    // Only the case with "code=c1" uses application 8, the one without a record. The "neither"
    // case has an empty code and stays on 7, so it fails on its parameters and not on the lookup.
    auto [res, p] = Login(c.query, kApp, 1, c.query.find("code=c1") != std::string::npos ? 8 : 7);
    testkit::ExpectOutcome(c.name, res, c.want);
    if (res) {
      // A second login leaves the source at 0 instead of the configured 142, and writes no
      // wechat_login_from.
      EXPECT_EQ(res->UserFrom, 0) << c.name;
      EXPECT_EQ(res->Sex, 0) << c.name;
      EXPECT_EQ(Side(p, "wechat_login_from"), "<absent>") << c.name;
    }
  }
  EXPECT_EQ(h.Fake().RequestCount(), 0u);

  // Marks the caller trusts cannot come from the client.
  auto [res, p] = Login("wechat_id=wx1&openid=wx123&wechat_code_verified=yes"
                        "&wechat_access_token=t&wechat_login_from=2&origin_openid=x");
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->CodeVerified);
  // The query supplied all four keys, so finding them absent shows that Verify removes them from
  // the parameters even on a login that never sets them itself.
  for (const char* key :
       {"wechat_code_verified", "wechat_access_token", "wechat_login_from", "origin_openid"}) {
    EXPECT_EQ(Side(p, key), "<absent>") << key;
  }
}

TEST_F(WechatTest, AccountUpgradeMarks) {
  struct Case {
    std::string query;
    std::string username, userfrom;
  };
  // accountUpgrade must be 1 once surrounding spaces are trimmed; with 2 neither key is written.
  // For type "ysdk", from=qq replaces the type as the original source while from=wechat does not,
  // and type "wechat" stays even with from=qq. A missing username is written as an empty value,
  // not left out.
  const Case cases[] = {
      {"accountUpgrade=%201%20&type=ysdk&from=qq&username=u1", "u1", "qq"},
      {"accountUpgrade=1&type=ysdk&from=wechat&username=u1", "u1", "ysdk"},
      {"accountUpgrade=1&type=wechat&from=qq", "", "wechat"},
      {"accountUpgrade=2&type=ysdk&from=qq&username=u1", "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    auto [res, p] = Login("wechat_id=wx1&openid=wx1&" + c.query);
    ASSERT_TRUE(res.has_value()) << c.query;
    EXPECT_EQ(Side(p, "original_username"), c.username) << c.query;
    EXPECT_EQ(Side(p, "original_userfrom"), c.userfrom) << c.query;
  }
}

TEST_F(WechatTest, AppExchange) {
  auto& fake = h.Fake();
  // The "&" in the token is deliberate: it has to show up as T%261 in the second call, yet
  // unchanged in the result and the side key.
  fake.Route("GET", "/sns/oauth2/access_token",
             HttpReply{.body = R"({"access_token":"T&1","openid":"o","expires_in":7200})"});
  fake.Route("GET", "/sns/userinfo",
             HttpReply{.body = R"({"openid":"o","unionid":"u","nickname":"n","headimgurl":"h",
                                   "sex":2})"});
  // The adapter sees "wx&a" and "c#1" after decoding. Put into a URL unescaped, the "&" would
  // start another parameter and the "#" would cut the query off, so both have to be encoded again.
  auto [res, p] = Login("wechat_id=wx%26a&code=c%231");
  ASSERT_TRUE(res.has_value()) << res.error().err.message();
  // Sex is expected to be 1 although the reply says 2, so the reported value is not passed
  // through. An app login also carries no hook to run afterwards.
  testkit::ExpectOutcome("app", res,
                         {.UserName = "wx" + utils::Md5Sum("o"), .OpenID = "o", .UnionID = "u",
                          .Sex = 1, .AvatarURL = "h", .NickName = "n", .UserFrom = 142,
                          .AfterLogin = false});
  EXPECT_TRUE(res->CodeVerified);
  EXPECT_EQ(res->AccessToken, "T&1");
  EXPECT_EQ(Side(p, "wechat_code_verified"), "yes");
  EXPECT_EQ(Side(p, "wechat_access_token"), "T&1");
  EXPECT_EQ(Side(p, "wechat_login_from"), "1");
  EXPECT_EQ(Side(p, "wechat_login_type"), "1");
  EXPECT_EQ(Side(p, "origin_openid"), "o");
  EXPECT_EQ(Side(p, "udid"), "<absent>");
  const auto seen = fake.Requests();
  // Guards the indexing below. The order is fixed because the user info call needs the token and
  // openid from the first reply.
  ASSERT_EQ(seen.size(), 2u);
  // Client and channel values cannot add parameters to the calls.
  EXPECT_EQ(seen[0].target,
            std::string("/sns/oauth2/access_token?appid=wx%26a&secret=") + kSecret + "&code=c%231");
  EXPECT_EQ(seen[1].target, "/sns/userinfo?access_token=T%261&openid=o");
}

TEST_F(WechatTest, AppExchangeFailures) {
  struct Case {
    const char* name;
    HttpReply token;
    HttpReply info;
    std::string err;  // part of the error
    // Must be some text that never occurs: an empty string is found at position 0 of any text and
    // would fail the "not found" checks for cases with nothing to hide.
    std::string hidden = "no-such-text";
    // Here the empty default is right, as it is found in any log and so demands nothing.
    std::string logged = "";
  };
  const HttpReply goodToken{.body = R"({"access_token":"tok-secret-1","openid":"o"})"};
  // The first four cases stop at the token reply, so their user info reply stays empty. The body
  // alone decides there: status 500 gives the same error as a plain refusal. The last two get a
  // good token and fail on the user info, where the token must appear in neither the error nor the
  // log.
  const Case cases[] = {
      {"wechat error", {.body = R"({"errcode":40029,"errmsg":"invalid code"})"}, {},
       "getAppUser error: access token or openid is empty, msg: "},
      {"token without openid", {.body = R"({"access_token":"tok-secret-2"})"}, {},
       "access token or openid is empty", "tok-secret-2"},
      {"status is not checked", {.status = 500, .body = R"({"errcode":-1})"}, {},
       "access token or openid is empty"},
      {"token not JSON", {.body = "<html>"}, {}, "getAppUser error: unmarshal WxOAuth2Info error: "},
      {"user without openid", goodToken, {.body = R"({"errcode":40001})"},
       "getAppUser error: open id is null, key: app.7_1", "tok-secret-1", "wechat user error"},
      {"user not JSON", goodToken, {.body = "["}, "unmarshal WxUserInfo error: ",
       "tok-secret-1"},
  };
  for (const auto& c : cases) {
    h.Fake().Route("GET", "/sns/oauth2/access_token", c.token);
    h.Fake().Route("GET", "/sns/userinfo", c.info);
    // Keeps an earlier case's log lines from meeting or breaking this case's log checks.
    h.ClearLog();
    auto [res, p] = Login("wechat_id=wx1&code=c1");
    ASSERT_FALSE(res.has_value()) << c.name;
    const std::string err = res.error().err.message();
    EXPECT_NE(err.find(c.err), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(res.error().Msg, "") << c.name;
    EXPECT_EQ(err.find(kSecret), std::string::npos) << c.name;
    EXPECT_EQ(err.find(c.hidden), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(h.LogText().find(c.hidden), std::string::npos) << c.name;
    // Also holds for the cases where the token was obtained but the user info failed: the mark
    // appears only once the whole exchange has succeeded.
    EXPECT_EQ(Side(p, "wechat_code_verified"), "<absent>") << c.name;
    EXPECT_NE(h.LogText().find(c.logged), std::string::npos) << c.name;
  }
}

TEST_F(WechatTest, MiniGameExchange) {
  // The session key in the base64 form WeChat sends, which is also the form searched for in
  // errors.
  const std::string sk = B64(kSessionKey);
  const std::string exchange =
      R"({"session_key":")" + sk + R"(","openid":"o","unionid":"u"})";
  // The openId equals the one in the exchange reply, as a full login requires. The unionId is "u2"
  // rather than "u" so the cases can tell which source won: "u" from the exchange is preferred,
  // and "u2" is used when the exchange has none.
  const std::string good =
      R"({"openId":"o","unionId":"u2","nickName":"n","avatarUrl":"a","gender":2,)"
      R"("watermark":{"appid":"wx1"}})";
  // The data is sealed with kIV whatever iv is passed; the argument changes only the iv sent
  // along. That lets a case send a mismatched iv with otherwise good data.
  auto enc = [](const std::string& plain, std::string_view iv = kIV,
                std::string_view key = kSessionKey) {
    return "&encryptedData=" + Q(SealMiniGameData(plain, key, kIV)) + "&iv=" + Q(B64(iv));
  };
  struct Case {
    const char* name;
    std::string uri;
    std::string reply;
    std::string extra;
    Want want;
  };
  // The base login succeeds without encrypted data, whereas the full login needs both
  // encryptedData and iv. The two bad lengths fail at different points: a 15-byte iv yields empty
  // text, so the error comes from parsing the openid, while a 20-byte session key is refused by
  // the decoding itself.
  const Case cases[] = {
      {"base login", kMiniBase, exchange, "",
       {.UserName = "wx" + utils::Md5Sum("o"), .OpenID = "o", .UnionID = "u", .Sex = 1,
        .NickName = "", .UserFrom = 142, .AfterLogin = true}},
      {"full login", kMiniFull, exchange, enc(good),
       {.OpenID = "o", .UnionID = "u", .Sex = 1, .AvatarURL = "a", .NickName = "n",
        .AfterLogin = true}},
      {"unionid from the data", kMiniFull,
       R"({"session_key":")" + sk + R"(","openid":"o"})", enc(good), {.UnionID = "u2"}},
      {"no unionId", kMiniFull, exchange, enc(R"({"openId":"o","nickName":"n","avatarUrl":"a"})"),
       {.ErrHas = R"(getMinGameUser error: parse unionid failed, data: {"openId":"o",)"}},
      {"no avatarUrl", kMiniFull, exchange, enc(R"({"openId":"o","unionId":"u","nickName":"n"})"),
       {.ErrHas = "parse headimgurl failed, data: "}},
      {"differing openId", kMiniFull, exchange, enc(R"({"openId":"x","unionId":"u",
          "nickName":"n","avatarUrl":"a"})"),
       {.Err = "getMinGameUser error: decrypted openid differs from jscode2session, key: app.7_1"}},
      {"15-byte iv", kMiniFull, exchange, enc(good, "iv-of-15-bytes!"),
       {.ErrHas = "getMinGameUser error: parse openid failed, data: , error: "}},
      {"20-byte key", kMiniFull,
       R"({"session_key":")" + B64("key-of-twenty-bytes!") + R"(","openid":"o"})", enc(good),
       {.Err = "getMinGameUser error: wxAESDecode error: invalid key size 20, key: app.7_1"}},
      {"no iv", kMiniFull, exchange, "&encryptedData=abc",
       {.ErrHas = "param(encryptedData) or param(iv) is required"}},
      {"wechat refusal", kMiniBase, R"({"errcode":40163,"errmsg":"code \"c1\" been used"})", "",
       {.ErrHas = R"(jscode2session failed, code: 40163, msg: "code \"c1\" been used")"}},
      {"no openid", kMiniBase, R"({"session_key":")" + sk + R"("})", "",
       {.ErrHas = "jscode2session failed, openid is empty"}},
      {"not JSON", kMiniBase, "oops", "",
       {.ErrHas = "getMinGameUser error: unmarshal WxJscode2Session error: "}},
  };
  for (const auto& c : cases) {
    Jscode2Session(HttpReply{.body = c.reply});
    h.ClearLog();
    auto [res, p] = Login("wechat_id=wx1&code=c1" + c.extra, c.uri);
    testkit::ExpectOutcome(c.name, res, c.want);
    if (!res) {
      EXPECT_EQ(res.error().err.message().find(sk), std::string::npos) << c.name;
      EXPECT_EQ(res.error().err.message().find(kSecret), std::string::npos) << c.name;
      // A failed login has no result to read, so the checks below are for successes.
      continue;
    }
    EXPECT_TRUE(res->CodeVerified) << c.name;
    EXPECT_EQ(res->AccessToken, "") << c.name;
    EXPECT_EQ(Side(p, "wechat_code_verified"), "yes") << c.name;
    // Written but empty, not absent: jscode2session gives no access token, and the key still tells
    // the caller that an exchange took place.
    EXPECT_EQ(Side(p, "wechat_access_token"), "") << c.name;
    EXPECT_EQ(Side(p, "udid"), "o") << c.name;
    EXPECT_EQ(Side(p, "wechat_login_from"), "2") << c.name;
  }
  EXPECT_EQ(h.LogText().find(sk), std::string::npos);
  const auto seen = h.Fake().Requests();
  ASSERT_FALSE(seen.empty());
  // Each case sends the same wechat_id and code, so the last request stands for them all.
  EXPECT_EQ(seen.back().target, std::string("/sns/jscode2session?appid=wx1&secret=") + kSecret +
                                    "&js_code=c1&grant_type=authorization_code");
}

// App and mini game logins draw on one limiter of 300. The test takes 299 slots, lets one real
// exchange occupy the last, and checks that both kinds of login are then refused at once instead
// of waiting.
TEST_F(WechatTest, ExchangesShareThreeHundredSlots) {
  auto& limiter = rate::Limit("wechat");
  ASSERT_EQ(limiter.Capacity(), 300);
  // The limiter is shared by the whole process, so the count is compared with this value at the
  // end instead of with zero.
  const auto before = limiter.InUse();
  // A slot is given back when its object is destroyed, so the vector keeps them taken until it is
  // cleared.
  std::vector<std::unique_ptr<rate::Slot>> held;
  while (limiter.InUse() < 299) held.push_back(std::make_unique<rate::Slot>(limiter));

  // The 300th exchange holds its slot until WeChat answers, which the test lets it do.
  SetCallTimeoutForTest(std::chrono::seconds(30));
  // Holds back the fake server's answer until opened. The flag matters because Open runs again in
  // the destructor and a second set_value on a promise throws.
  struct Gate {
    std::promise<void> p;
    // Initialised from p, so it must be declared after it.
    std::shared_future<void> f = p.get_future().share();
    bool opened = false;
    void Open() {
      if (!opened) p.set_value();
      opened = true;
    }
    ~Gate() { Open(); }  // also when an assertion ends the test early
  } gate;
  // Captures its own copy of the shared future, so the handler does not refer to the gate object.
  Jscode2Session([f = gate.f](const testsupport::HttpRequest&) {
    f.wait();
    return HttpReply{.body = R"({"session_key":"c2s=","openid":"o"})"};
  });
  // Verify keeps a reference to this, so it has to stay alive until pending.get() has returned.
  Params slow = h.MakeParams({.query = "wechat_id=wx1&code=c1", .appID = 7, .channelID = 1,
                              .uri = kMiniBase});
  auto w = Get("wechat");
  auto pending = boost::asio::co_spawn(runtime::Io().executor(), w->Verify(slow),
                                       boost::asio::use_future);
  // Once the request has arrived, the exchange surely holds its slot; reading the count without
  // this wait would race with the coroutine.
  ASSERT_TRUE(h.Fake().WaitForRequests(1));
  EXPECT_EQ(limiter.InUse(), 300);

  auto app = Login("wechat_id=wx1&code=c2");
  ASSERT_FALSE(app.res.has_value());
  EXPECT_EQ(app.res.error().err.message(),
            "getAppUser error: concurrent limited wechat app, key: app.7_1");
  auto mini = Login("wechat_id=wx1&code=c3", kMiniBase);
  ASSERT_FALSE(mini.res.has_value());
  EXPECT_EQ(mini.res.error().err.message(),
            "getMinGameUser error: concurrent limited wechat mini, key: app.7_1");
  // Still only the held request: the two refused logins never reached the server.
  EXPECT_EQ(h.Fake().RequestCount(), 1u);

  gate.Open();
  // Waits for the login to finish, so the slot count read next is settled.
  auto done = pending.get();
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(limiter.InUse(), 299);  // given back after success
  Jscode2Session(HttpReply{.status = 502, .body = "bad gateway"});
  EXPECT_FALSE(Login("wechat_id=wx1&code=c4", kMiniBase).res.has_value());
  EXPECT_EQ(limiter.InUse(), 299);  // and after failure
  held.clear();
  EXPECT_EQ(limiter.InUse(), before);
}

TEST_F(WechatTest, MiniGameHookWritesTheSessionKeyTwice) {
  testsupport::RedisServer server;
  auto client =
      Await(env::redis::Client::Open({.addr = server.address()}, runtime::Io().executor()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The hook finds its store through this setter, so the client must be in place before the hook
  // runs.
  SetBusinessRedis(*client);

  const std::string sk = B64(kSessionKey);
  // The openid "o-7" becomes part of a field name, which is why "o-7_msk" is looked up below.
  Jscode2Session(HttpReply{.body = R"({"session_key":")" + sk + R"(","openid":"o-7"})"});
  auto [res, p] = Login("wechat_id=wx1&code=c1", kMiniBase);
  ASSERT_TRUE(res.has_value()) << res.error().err.message();
  ASSERT_TRUE(res->AfterLogin);
  // The hook receives the account's id as an argument, since Verify itself does not know it; 4242
  // leads to the Redis hash "user_4242".
  Await(res->AfterLogin(4242, *res));
  // The raw Redis reply for a string: "$", the length, then the text. Sixteen key bytes make 24
  // base64 characters, so it starts with "$24".
  const std::string want = "$" + std::to_string(sk.size()) + "\r\n" + sk + "\r\n";
  EXPECT_EQ(server.Command({"HGET", "user_4242", "min_session_key"}).value_or("?"), want);
  EXPECT_EQ(server.Command({"HGET", "user_4242", "o-7_msk"}).value_or("?"), want);
  auto ttl = server.Command({"TTL", "user_4242"}).value_or("?");
  ASSERT_TRUE(ttl.starts_with(":")) << ttl;
  // The reply looks like ":86399", and the part after the colon is the number of seconds left. A
  // key without expiry would answer -1 and fail here.
  EXPECT_GT(std::stoi(ttl.substr(1)), 86000);

  // A store that refuses the commands does not reach the login.
  ASSERT_TRUE(server.Command({"SET", "user_9", "text"}).has_value());
  // "user_9" holds a plain string, so Redis rejects hash commands on it. The call must still
  // return normally, and the string must be unchanged afterwards.
  Await(res->AfterLogin(9, *res));
  EXPECT_EQ(server.Command({"GET", "user_9"}).value_or("?"), "$4\r\ntext\r\n");
  // Removed before the client is closed, so nothing can pick up a closed client through the
  // setter.
  SetBusinessRedis(nullptr);
  (*client)->Close();
}

}  // namespace
}  // namespace thirdparty::wechat
