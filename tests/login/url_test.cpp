// The URL-style request end to end: message 22 on client sockets, the router, the channel
// adapters' verification, route 21770 to the simulated user server and its reply 21772,
// the account upgrade through the simulated database server, and message 23.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "api/http/frame.h"
#include "api/other/login.h"
#include "api/other/registration.h"
#include "api/other/sms.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "dizazovi/openid.h"
#include "internal/app/adapter_stores.h"
#include "internal/env/appinfo.h"
#include "internal/env/accmerge.h"
#include "internal/env/env.h"
#include "internal/env/ipblocker.h"
#include "internal/env/sqldb.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/oss/oss.h"
#include "internal/pkg/wxtoken/wxtoken.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/runtime/io.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/server/reply_channel.h"
#include "internal/thirdparty/clientstated/clientstated.h"
#include "internal/thirdparty/tessim/tessim.h"
#include "tests/login/fixture.h"
#include "tests/login/record_sink.h"
#include "tests/platform/dbserver.h"
#include "tests/support/http_fake.h"
#include "tests/support/lua_form.h"
#include "tests/support/test_ca.h"
#include "tests/support/mariadb_server.h"
#include "utils/codec.h"

namespace logintest {
namespace {

namespace asio = boost::asio;
using Mode = platformsim::UserServer::Mode;

// The record stored under app.1001_31 and Seal both use this constant, so what Seal encrypts can
// be opened by the server side of the test. Changing it in one place would make the tessim login
// fail.
constexpr char kAppKey[] = "url-test-key-016";  // application 1001, channel 31

// A channel adapter driven by the test: refusals, the identity, the side keys it writes and
// the after-login hook.
class ScriptAdapter : public thirdparty::Thirdpartyer {
 public:
  // A refusal wins over the rest: when refuse is set, result, sideKeys and hook are ignored.
  struct Script {
    bool refuse = false;
    std::string msg;  // reply text of a refusal
    // Returned unchanged on success, so a test can hand the caller an empty UserName or a UserFrom
    // of 0 and see how the router deals with it.
    thirdparty::Result result;
    // Written into the request's parameters before the result goes back, beside whatever the
    // client sent. The WeChat and upgrade tests use this to tell an adapter's value from a
    // client's value under the same name.
    std::map<std::string, std::string> sideKeys;
    bool hook = false;
  };
  runtime::Status Config(const std::string&) override { return runtime::Ok(); }
  // Works on a copy of the script taken under the lock, so a later Set cannot change an answer
  // halfway. The call is counted before the refusal is looked at, which lets a test tell "refused
  // by the adapter" (Calls is 1) from "stopped before the adapter" (Calls is 0).
  boost::asio::awaitable<thirdparty::VerifyResult> Verify(thirdparty::Params& p) override {
    Script s;
    {
      std::lock_guard lock(mu_);
      s = script_;
      ++calls_;
    }
    if (s.refuse) co_return thirdparty::FailWith(runtime::Error("scripted refusal"), s.msg);
    for (const auto& [k, v] : s.sideKeys) p.Set(k, v);
    thirdparty::Result r = s.result;
    if (s.hook) {
      // The closure keeps a bare pointer to the adapter, which is valid because the fixture's
      // static adapter_ owns it beyond a single test. The coroutine body has no suspension point,
      // so the lock is not held across one.
      r.AfterLogin = [this](std::uint32_t userID,
                            const thirdparty::Result&) -> boost::asio::awaitable<void> {
        std::lock_guard lock(mu_);
        hooked_.push_back(userID);
        co_return;
      };
    }
    co_return r;
  }
  // Also starts the counters afresh, so Calls and Hooked speak of the time since the last Set. A
  // test that compares them with a fixed number must call Set, or rely on SetUp's call, just
  // before the requests it counts.
  void Set(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
    calls_ = 0;
    hooked_.clear();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::uint32_t> Hooked() {
    std::lock_guard lock(mu_);
    return hooked_;
  }

 private:
  // Guards the script, the counter and the hook list, which are touched by the test body as well
  // as by the server's coroutines.
  std::mutex mu_;
  Script script_;
  int calls_ = 0;
  std::vector<std::uint32_t> hooked_;
};

// Message 23 as the client reads it.
struct WebReply {
  std::uint64_t key = 0;
  std::uint32_t code = 0;
  std::string text;
  bool zero = false;
};

// Takes the next message on the connection and splits it into an 8-byte key, a 4-byte code, the
// text and a closing zero. With no message or a body that is too short it returns the defaults, so
// the caller's comparison of the text fails and the test goes on instead of crashing.
WebReply ReadReply(Client& c) {
  auto m = c.Recv();
  WebReply r;
  if (!m) return r;
  EXPECT_EQ(m->GetMessageID(), 23);
  const auto& b = m->GetBody();
  // 13 is 8 bytes of key, 4 of code and 1 closing byte, that is, a reply with an empty text. On a
  // shorter body the range from begin() + 12 to end() - 1 below would run backwards.
  if (b.size() < 13) return r;
  // The key is little-endian: byte 0 is the lowest. Key 9, for example, arrives as 09 followed by
  // seven zero bytes.
  for (int i = 0; i < 8; ++i) r.key |= std::uint64_t{b[i]} << (8 * i);
  r.code = gprotocol::GetU32(b.data() + 8);
  r.text.assign(b.begin() + 12, b.end() - 1);
  // Kept as a flag and not checked here, because the text above drops the last byte whatever its
  // value is.
  r.zero = b.back() == 0;
  return r;
}

// Counts lines and not occurrences: a line that holds both texts counts once, in whatever order
// they stand. Tests compare the number exactly, so a message logged twice fails as surely as one
// that is missing.
std::size_t CountOf(const logging::Capture& cap, std::string_view a, std::string_view b = "") {
  std::size_t n = 0;
  for (const auto& l : cap.Lines())
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) ++n;
  return n;
}

// Builds an openid for the same application, channel and key as the record written in
// SetUpTestSuite. Both value() calls throw if the key or the encryption is refused, which ends the
// test at once.
std::string Seal(std::string_view player) {
  auto aes = dizazovi::NewAESData(kAppKey).value();
  return dizazovi::EncryptOpenIDDataWithKey(*aes, "tr", "1001", "31", "sdk", player, "").value();
}

// Configuration, adapters and stores are set up once for the suite, while accounts, answers, waits
// and the adapter's script are set again before each test. A test that installs another
// configuration therefore has to put the old one back itself.
class UrlLogin : public LoginServer {
 protected:
  // The order matters: the base suite comes first because the configuration and the Redis
  // connection are read from what it set up, and the environment is in place before the services
  // that follow are started.
  static void SetUpTestSuite() {
    LoginServer::SetUpTestSuite();
    auto o = configs::Get();
    o.EnableUserfrom = true;
    // off.test is false here and true in ThirdLogin below. This pair lets ChannelKeyByHost show
    // that a false entry does not claim the host but leaves it to the next table.
    o.Userfrom.WechatLogin = {{"off.test", false}, {"uf-wx.test", true}};
    o.Userfrom.ThirdLogin = {{"off.test", true}, {"uf-third.test", true}};
    o.Userfrom.WechatReviewLogin = {{"uf-review.test", true}};
    o.UrlHosts.ThirdLogin = {"login.test", "h"};
    o.UrlHosts.WechatLogin = {"wx.test"};
    o.UrlHosts.WechatReviewLogin = {"review.test"};
    ASSERT_TRUE(configs::Install(o));
    // The first table gives the channel id used when the adapter names none, the second the ids a
    // client may ask for with userfromid. With testkey's "7,12" a client's 12 is accepted and 8 is
    // refused.
    ASSERT_TRUE(configs::InitThirdPartyText(
        "userfrom:\n  testkey: 5\n  tessim: 40\n  wechat: 35\n  vodidavi: 30\n  apple: 41\n"
        "userfromid:\n  testkey: \"7,12\"\n  vodidavi: \"900-910\"\n",
        "test.yaml"));
    // One adapter stands behind three channel keys, so its script and its call counter are shared
    // by them. A test that logs in under both "testkey" and "wechat" sees the sum in Calls.
    adapter_ = std::make_shared<ScriptAdapter>();
    thirdparty::Set("testkey", adapter_);
    thirdparty::Set("wechat", adapter_);
    thirdparty::Set("nochan", adapter_);  // no channel id in the userfrom table
    thirdparty::tessim::Register();
    thirdparty::clientstated::Register();
    // The application Redis is the fixture's one: application records live beside the rest.
    env::Env e;
    // Read from the current environment before SetForTest replaces it; the new one would otherwise
    // start without the connection.
    e.businessRedisConn = env::GetBusinessRedisConn();
    e.wechatAppInfoRedisConn = e.businessRedisConn;
    env::SetForTest(std::move(e));
    env::StartAppInfo();
    env::InitUserRegistrationsIPBlocker();
    wxtoken::InitTokenMaintainer(env::GetBusinessRedisConn());
    ASSERT_TRUE(app::InstallAdapterStores());
    // The value is JSON put together by hand around kAppKey, so the key must not hold a quote or a
    // backslash.
    RedisCmd({"SET", "app.1001_31",
              std::string("{\"app_id\":\"1001\",\"channel_id\":\"31\",\"app_key\":\"") + kAppKey +
                  "\"}"});
  }
  // Undoes what an earlier test left behind, such as a register wait of 300 ms or a silent
  // database server. The risk query's wait is not among the values set here, so a test that
  // shortens it has to restore it.
  void SetUp() override {
    LoginServer::SetUp();
    users_->ClearOtherAccounts();
    db_->SetChangeAnswer({});
    db_->SetRegisterAnswer({});
    // An account the database server creates is known to the user server.
    db_->OnRegistered([](const std::string& name, std::uint32_t userID) {
      // After a registration the router logs in a second time. This call makes the simulated user
      // server know the new account by then; without it that second login would again find no
      // account.
      users_->SetOtherAccount(name, Account(userID));
    });
    // Long enough that a slow machine does not cause a timeout by chance. Tests of the timeouts
    // replace these with 100 or 300 ms, and the next SetUp brings them back.
    api::other::SetRegisterWait(10s);
    api::other::SetLoginWait(5s);
    api::other::SetUpgradeWait(10s);
    ScriptAdapter::Script s;
    // No such account exists at this point, as the accounts were cleared above. A test that adds
    // "acc-script" to the user server gets a plain login; one that does not gets the registration
    // path.
    s.result.UserName = "acc-script";
    s.result.OpenID = "open-1";
    adapter_->Set(s);
  }

  // The connection must pass the version check before a message 22 is accepted, see
  // RequestBeforeCheckVersion. The address and port kinds differ for a WebSocket client, and the
  // device code given here is what DeviceWeightPicksTheGroup varies.
  std::unique_ptr<Client> Checked(bool ws = false, std::string_view device = "") {
    auto c = ws ? Ws(loop_, listeners_->WSPort()) : Tcp(loop_, listeners_->TCPPort());
    std::optional<std::string_view> host;
    if (ws) host = "l-abc1.example.com";  // picks the candidate mini-game addresses
    // A non-fatal check, because the fatal ASSERT macros can't be used in a function that returns
    // a value.
    EXPECT_EQ(c->CheckVersion(1001, 31, device, host).Result, 0);
    return c;
  }
  // One message 22 and its answer.
  WebReply Post(Client& c, std::string_view url, std::string_view query, std::uint64_t key = 42) {
    // The answer is taken to be the next message on the connection, so nothing else may be waiting
    // there. A test that wants to act between request and answer calls Send and ReadReply itself.
    c.Send(22, WebPost(key, url, query));
    return ReadReply(c);
  }
  // Opens a connection of its own for the one request and drops it afterwards. Tests that need the
  // connection's GUID, or two requests on one connection, use Checked and Post instead.
  std::string Text(std::string_view url, std::string_view query) {
    auto c = Checked();
    return Post(*c, url, query).text;
  }
  // Leaves the other fields at their defaults, so a test names just what it is about, such as
  // hallID, weight or cutAt.
  static platformsim::OtherAccount Account(std::uint32_t userID) {
    platformsim::OtherAccount a;
    a.userID = userID;
    return a;
  }

  static std::shared_ptr<ScriptAdapter> adapter_;
};

std::shared_ptr<ScriptAdapter> UrlLogin::adapter_;

// The three general answers, compared byte for byte. In these tests the first answers malformed
// requests, unknown addresses and login timeouts, the second failed verification, registration or
// upgrade without a text of their own, and the third a full limiter or an open breaker.
const std::string kFailed = "return {status=7,msg=\"系统错误，请稍后重试7\"}";
const std::string kSystem = "return {status=120,msg=\"系统错误，请稍后重试120\"}";
const std::string kBusy = "return {status=11,msg=\"当前服务器繁忙，请稍后再试\"}";

// ---- Framing.

TEST_F(UrlLogin, ShortBodiesAndUnknownRoutes) {
  logging::Capture cap;
  auto c = Checked();
  // 8 bytes: key 0, then the exact reply image.
  c->Send(22, gprotocol::Bytes(8, 0x5A));
  auto m = c->Recv();
  ASSERT_TRUE(m);
  // The code is 0xC8, which is 200, in four little-endian bytes. The explicit length 4 is needed
  // because a string built from the bare literal would end at its first zero. The body sent was
  // filled with 0x5A, so eight zero bytes here show that no key was read from it.
  const std::string want = std::string(8, '\0') + std::string("\xC8\0\0\0", 4) + kFailed + '\0';
  EXPECT_EQ(m->GetMessageID(), 23);
  EXPECT_EQ(std::string(m->GetBody().begin(), m->GetBody().end()), want);

  // No zero after the URL: the request's own key.
  auto noZero = WebPost(0x1122334455667788ull, "login.test/x", "");
  noZero.pop_back();
  c->Send(22, noZero);
  auto r = ReadReply(*c);
  // Eight different bytes make a swapped or shortened key visible, which a small number such as 42
  // would not.
  EXPECT_EQ(r.key, 0x1122334455667788ull);
  EXPECT_EQ(r.code, 200u);
  EXPECT_EQ(r.text, kFailed);
  EXPECT_TRUE(r.zero);
  // Two requests with two lines for each of them give 4.
  EXPECT_EQ(CountOf(cap, "other login failed", "bad message"), 4u);  // twice each

  // The text defaults to the general failure, so a case names one only where the registration's
  // own text is expected.
  struct Case {
    std::string url, err, text = kFailed;
  };
  // An empty query reaches the registration's account builder, which wants a "type".
  for (const Case& k : {Case{"other.test", "unknown uri"}, Case{"other.test/register ", "unknown uri"},
                        Case{"other.test/a/b/register", "unknown uri"},
                        Case{"other.test/register", "register: NewMsgRouteRegisterAccount", kSystem},
                        Case{"other.test/register/captcha", "register: NewMsgRouteRegisterAccount",
                             kSystem},
                        Case{"other.test/a/captcha", "captcha: sms is not configured"}}) {
    SCOPED_TRACE(k.url);
    // Empties the capture so that the count of 1 below belongs to this case alone.
    cap.Clear();
    EXPECT_EQ(Post(*c, k.url, "").text, k.text);
    // The quotes belong to the searched text: the logged value has to be exactly this error. A
    // longer message that merely starts with "unknown uri" would not count.
    EXPECT_EQ(CountOf(cap, "other login failed", "\"" + k.err + "\""), 1u) << cap.Text();
  }
}

TEST_F(UrlLogin, RequestBeforeCheckVersion) {
  logging::Capture cap;
  // Taken before the request and compared at the end, so the check holds whatever number of logins
  // was recorded earlier.
  const std::size_t before = users_->RequestsOf(platformsim::kLoginByOther).size();
  // Connects without the version check that Checked would do, which is the whole point here. The
  // answer still carries the request's key, 9.
  auto c = Tcp(loop_, listeners_->TCPPort());
  auto r = Post(*c, "login.test/x", "type=testkey", 9);
  EXPECT_EQ(r.key, 9u);
  EXPECT_EQ(r.text, kFailed);
  EXPECT_EQ(CountOf(cap, "node context is empty"), 2u);
  EXPECT_EQ(users_->RequestsOf(platformsim::kLoginByOther).size(), before);
}

// ---- Router.

TEST_F(UrlLogin, ChannelKeyByHost) {
  // With the account known, a request that passes verification ends in a plain login, and the
  // table needs no registration.
  users_->SetOtherAccount("acc-script", Account(5001));
  struct Case {
    std::string url, query, want;  // want: the channel in the log ("" = logged in)
  };
  // The rows show the order of normalisation: scheme prefixes and blanks go first, then the type
  // is trimmed and lower-cased, so " QQ " is reported as "qq". A path ending in h5login turns the
  // key into "wechath5" on the WeChat hosts but not on the review host. The uf- hosts come from
  // the Userfrom tables, the others from UrlHosts.
  const std::vector<Case> cases = {
      {"login.test/x", "type=testkey", ""},
      {"https://http://h/x", "type=testkey", ""},
      {" login.test /x", "type=%20TestKey%20", ""},
      {"login.test/x", "type=%20QQ%20", "qq isn't support"},
      {"login.test/x", "", " isn't support"},
      {"wx.test/x", "", ""},  // the adapter is registered as "wechat" too
      {"wx.test/h5login", "", "wechath5 isn't support"},
      {"review.test/h5login", "", ""},
      {"uf-wx.test/a/h5login", "", "wechath5 isn't support"},
      {"uf-third.test/x", "type=testkey", ""},
      {"uf-review.test/x", "", ""},
      // false in wechat_login: third_login decides.
      {"off.test/x", "type=vodidavi", "vodidavi isn't support"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url + " " + k.query);
    logging::Capture cap;
    std::string text = Text(k.url, k.query);
    if (k.want.empty()) {
      EXPECT_TRUE(text.starts_with("return {status=0,")) << text;
    } else {
      // The text goes on after "verify: ", so the row with no type looks for two blanks in a row:
      // the key between them is empty.
      EXPECT_EQ(CountOf(cap, "other login failed", "verify: " + k.want), 1u) << cap.Text();
    }
  }
}

// The limiter must stay filled until the answer has come. Calls being 0 shows that the slot is
// asked for before the adapter is reached, so a refused request costs no channel query.
TEST_F(UrlLogin, FullCoreLimiterRefusesAtOnce) {
  FilledLimiter core(rate::Limit("core"));
  EXPECT_EQ(core.held(), 1200);
  logging::Capture cap;
  EXPECT_EQ(Text("login.test/x", "type=testkey"), kBusy);
  EXPECT_EQ(adapter_->Calls(), 0);
  EXPECT_EQ(CountOf(cap, "concurrent limited core"), 1u);
}

// ---- Verification.

TEST_F(UrlLogin, VerificationRefusals) {
  // The account exists, so whatever stops these logins must be the verification. The comparison
  // with "before" at the end confirms that not one of them reached the user server.
  users_->SetOtherAccount("acc-script", Account(5002));
  const std::size_t before = users_->RequestsOf(platformsim::kLoginByOther).size();
  struct Case {
    std::string name, url, query;
    bool refuse;
    std::string msg;
    std::uint16_t userFrom;
    std::string text, err;  // err: the logged "verify: ..." cause
  };
  // A refusal text given by the adapter goes to the client as it is. When there is none, the
  // "wechat" key answers with kFailed and the other keys with kSystem, as the rows below show.
  const std::string own = "return {status=1520,msg=\"again\"}";
  const std::vector<Case> cases = {
      {"unknown key", "login.test/x", "type=nosuch", false, "", 0, kSystem,
       "verify: nosuch isn't support"},
      {"wechat without a text", "wx.test/x", "code=c", true, "", 0, kFailed,
       "verify: scripted refusal"},
      {"other key without a text", "login.test/x", "type=testkey", true, "", 0, kSystem,
       "verify: scripted refusal"},
      {"the adapter's own text", "login.test/x", "type=testkey", true, own, 0, own,
       "verify: scripted refusal"},
      {"success without an account name", "login.test/x", "type=testkey", false, "", 0, kSystem,
       "verify: empty account name"},
      {"userfromid with a letter", "login.test/x", "type=testkey&userfromid=12a", false, "", 5,
       kSystem, "verify: err: userFromId=12a"},
      {"userfromid not listed", "login.test/x", "type=testkey&userfromid=8", false, "", 5, kSystem,
       "verify: err: userFromId=8 non-existent"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptAdapter::Script s;
    s.refuse = k.refuse;
    s.msg = k.msg;
    // The case is picked by its name, so renaming it in the table without changing this line would
    // give it an account name and make the login succeed.
    s.result.UserName = k.name == "success without an account name" ? "" : "acc-script";
    s.result.UserFrom = k.userFrom;
    adapter_->Set(s);
    logging::Capture cap;
    EXPECT_EQ(Text(k.url, k.query), k.text);
    EXPECT_EQ(CountOf(cap, "other login failed", "\"" + k.err + "\""), 1u) << cap.Text();
  }
  // A key with no adapter-given and no configured channel id.
  ScriptAdapter::Script s;
  // UserFrom stays 0 and "nochan" is missing from the userfrom table, so neither source yields a
  // channel id and the login is refused.
  s.result.UserName = "acc-script";
  adapter_->Set(s);
  logging::Capture cap;
  EXPECT_EQ(Text("login.test/x", "type=nochan"), kSystem);
  EXPECT_EQ(CountOf(cap, "verify: nochan not configed"), 1u);
  EXPECT_EQ(users_->RequestsOf(platformsim::kLoginByOther).size(), before);
}

// Compares the whole route body with one built by hand, so a shifted field or a byte that should
// be zero is found too.
TEST_F(UrlLogin, RouteRecordOfAVerifiedLogin) {
  ScriptAdapter::Script s;
  s.result.UserName = std::string(128, 'n') + "X";  // 129 units: the last one is cut
  s.result.UserFrom = 5;
  adapter_->Set(s);
  // Known under the shortened name of 128 characters. If the last character were not cut, the user
  // server would not find the account and the request would turn into a registration.
  users_->SetOtherAccount(std::string(128, 'n'), Account(5003));
  auto c = Checked();
  const std::size_t before = users_->RequestsOf(platformsim::kLoginByOther).size();
  // The blanks around 12 are trimmed, and 12 is in testkey's list "7,12".
  auto r = Post(*c, "login.test/x", "type=testkey&userfromid=%2012%20&userid=4294967297");
  EXPECT_TRUE(r.text.starts_with("return {status=0,")) << r.text;
  auto reqs = users_->RequestsOf(platformsim::kLoginByOther);
  ASSERT_EQ(reqs.size(), before + 1);
  const auto& q = reqs.back();
  EXPECT_EQ(q.route.GUID, c->guid);
  // The route holds the low 16 bits of the server id, hence the mask.
  EXPECT_EQ(q.route.FromServer, kServerID & 0xFFFF);
  EXPECT_EQ(q.route.ToServer, kUserServerID);
  EXPECT_EQ(q.route.ServerType, 3);
  // Starts as zeros; the bytes that are not set below are thereby expected to be zero.
  gprotocol::Bytes want(328, 0);
  // Writes the n low bytes of v in little-endian order. put(296, 1001, 4), for example, writes E9
  // 03 00 00, as 1001 is 0x3E9.
  auto put = [&](std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) want[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, 1, 4);  // userid 2^32 + 1: its low 32 bits
  // The name begins at offset 8 with two bytes for a character, the second being zero. 128
  // characters fill offsets 8 to 263 exactly, which leaves no room for a terminator.
  for (std::size_t i = 0; i < 128; ++i) want[8 + 2 * i] = 'n';
  put(288, 0x0102, 8);       // the check version's version
  put(296, 1001, 4);
  put(300, 31, 4);
  put(304, 12, 2);           // the client's userfromid replaced the adapter's 5
  put(306, 0x4004 | 5, 2);   // the connection's client type OR the brand's bits
  want[308] = 1;             // brand 2
  put(312, 0x7F000001, 4);
  EXPECT_EQ(q.body, want);
}

TEST_F(UrlLogin, OpenBreakerRefusesExceptAWechatSecondLogin) {
  std::vector<circuitbreaker::Rule> rules;
  for (const char* res : {"testkey", "wechat"}) {
    // With a threshold of 0 and a minimum of one request, a single error opens the breaker. The
    // retry time of 60 s keeps it open for the rest of the test.
    circuitbreaker::Rule rule;
    rule.Id = std::string("test-err-") + res;
    rule.Resource = res;
    rule.Strategy = circuitbreaker::Strategy::ErrorRatio;
    rule.RetryTimeout = 60s;
    rule.MinRequestAmount = 1;
    rule.StatInterval = 10s;
    rule.Threshold = 0;
    rules.push_back(rule);
  }
  ASSERT_TRUE(circuitbreaker::Default().LoadRules(rules));
  // The rules live in a process-wide object. Clearing them in a destructor also works when a check
  // leaves the test early, so later tests don't meet an open breaker.
  struct Reset {
    ~Reset() { (void)circuitbreaker::Default().LoadRules({}); }
  } reset;
  users_->SetOtherAccount("acc-script", Account(5004));
  ScriptAdapter::Script refuse;
  refuse.refuse = true;
  adapter_->Set(refuse);
  EXPECT_EQ(Text("login.test/x", "type=testkey"), kSystem);  // the error opens "testkey"
  EXPECT_EQ(Text("wx.test/x", "code=c"), kFailed);           // and "wechat"
  ScriptAdapter::Script ok;
  ok.result.UserName = "acc-script";
  // Set puts the call counter back to 0. The check of Calls below therefore covers the two refused
  // requests and not the two that opened the breaker.
  adapter_->Set(ok);
  logging::Capture cap;
  EXPECT_EQ(Text("login.test/x", "type=testkey"), kBusy);
  // A code is present here, so the openid beside it does not make this a second login and the
  // breaker still applies.
  EXPECT_EQ(Text("wx.test/x", "code=c&openid=o"), kBusy);
  EXPECT_EQ(adapter_->Calls(), 0);
  EXPECT_EQ(CountOf(cap, "circuit breaker is open login"), 2u);
  // The second login (an openid, no code) is verified without the breaker.
  EXPECT_TRUE(Text("wx.test/x", "openid=o").starts_with("return {status=0,"));
  EXPECT_EQ(adapter_->Calls(), 1);
}

// ---- Reply 21772.

TEST_F(UrlLogin, RefusalsOfTheUserServer) {
  // cut is handed on as the length at which the reply is cut; the rows with 0 get their text from
  // the result alone.
  struct Case {
    std::uint8_t result;
    std::size_t cut;
    std::string text;
  };
  // One byte decides for result 5: a reply of 267 bytes still holds the whole user id and names
  // 777, one of 266 bytes gives 0 in its place. For result 0 both cuts are too short for a login
  // and give the general failure. Result 7 is sent to the client as status -8.
  const std::vector<Case> cases = {
      {0, 258, kFailed},
      {0, 290, kFailed},
      {2, 0, "return {status=2,msg=\"密码错误\"}"},
      {3, 0, "return {status=3,msg=\"账号已登录\"}"},
      {4, 0, "return {status=4,msg=\"设备码不合法\"}"},
      {5, 267, "return {status=5,msg=\"账号被封停，请联系客服(ID:777)\"}"},
      {5, 266, "return {status=5,msg=\"账号被封停，请联系客服(ID:0)\"}"},
      {6, 0, "return {status=6,msg=\"没有可用的游戏大厅\"}"},
      {7, 0, "return {status=-8,msg=\"登录失败，请下载新包进行游戏\"}"},
  };
  for (const auto& k : cases) {
    // Cast to int because a std::uint8_t would be printed as a character.
    SCOPED_TRACE(testing::Message() << int(k.result) << " cut " << k.cut);
    platformsim::OtherAccount a = Account(777);
    a.result = k.result;
    a.cutAt = k.cut;
    users_->SetOtherAccount("acc-script", a);
    const std::size_t before = users_->RequestsOf(platformsim::kLoginByOther).size();
    EXPECT_EQ(Text("login.test/x", "type=testkey"), k.text);
    // A refusal other than "no such account" registers nothing and logs in once.
    EXPECT_EQ(users_->RequestsOf(platformsim::kLoginByOther).size(), before + 1);
  }
}

TEST_F(UrlLogin, SuccessTexts) {
  platformsim::OtherAccount a = Account(81001);
  a.hallID = kHall;
  // The bytes A0 to AF come back as the 32 hex digits of "code" in the expected text, which fixes
  // their order.
  for (int i = 0; i < 16; ++i) a.guid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  a.weight = 0;
  // Nickname "Nick", avatar id 7, sex 2, avatars, has a password.
  a.tail = {'N', 0, 'i', 0, 'c', 0, 'k', 0, 0, 0, 7, 0, 0, 0, 2};
  // The lengths 15 and 16 count the zero after the 14 and 15 visible characters. Those zeros
  // separate the two addresses in the reply, and a view built without a length would leave them
  // out.
  for (std::string_view t : {std::string_view("http://a/1.png\0", 15),
                             std::string_view("http://a/hd.png\0", 16)})
    a.tail.insert(a.tail.end(), t.begin(), t.end());
  a.tail.push_back(1);
  users_->SetOtherAccount("acc-script", a);
  ScriptAdapter::Script s;
  s.result.UserName = "acc-script";
  s.result.OpenID = "open-1";
  s.result.UnionID = "union-1";
  s.result.Custom = "c";
  adapter_->Set(s);
  const std::string head =
      "return {status=0,code=\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\",id=81001,msg=\"ok\","
      "hallid=64001,port=9200,weight=0,url=\"10.1.2.3\",serveriparr=\"\",ip=167838211,"
      "ttt=\"abc\",openid=\"open-1\",username=\"acc-script\",haspwd=true,tpcustom=\"c\","
      "un=\"union-1\"";
  auto c = Checked();
  // Without "detail" the logindata field follows the common part directly, which shows that no
  // profile field slipped in between.
  auto shortText = Post(*c, "login.test/x", "type=testkey").text;
  ASSERT_TRUE(shortText.starts_with(head + ",logindata=\"")) << shortText;
  EXPECT_TRUE(testsupport::FormReader(shortText).Reply()) << shortText;
  // The value is compared without regard to case but must be the word true: "tRuE" brings the
  // profile fields, while "yes" below does not.
  auto longText = Post(*c, "login.test/x", "type=testkey&detail=tRuE").text;
  EXPECT_TRUE(longText.starts_with(head +
                                   ",nickname=\"Nick\",sex=2,avatar=\"http://a/1.png\","
                                   "avatarHD=\"http://a/hd.png\",logindata=\""))
      << longText;
  EXPECT_EQ(Post(*c, "login.test/x", "type=testkey&detail=yes").text.find("nickname="),
            std::string::npos);

  // WebSocket: the reply's weight, the mini-game hall and its addresses.
  platformsim::OtherAccount m = a;
  // The same account in another hall and with another weight. A WebSocket client gets 55 from the
  // reply itself, whereas the next test shows a socket client ignoring the reply's weight.
  m.hallID = kMiniHall;
  m.weight = 55;
  users_->SetOtherAccount("acc-script", m);
  auto w = Checked(true);
  auto wsText = Post(*w, "login.test/x", "type=testkey&detail=TRUE").text;
  EXPECT_NE(wsText.find(",hallid=64100,port=9300,weight=55,url=\"c1-"), std::string::npos)
      << wsText;
  EXPECT_NE(wsText.find(".example.com/"), std::string::npos) << wsText;
  EXPECT_NE(wsText.find(",serveriparr=\"c1-"), std::string::npos) << wsText;
  EXPECT_NE(wsText.find(";c2-"), std::string::npos) << wsText;
  EXPECT_TRUE(testsupport::FormReader(wsText).Reply()) << wsText;
}

TEST_F(UrlLogin, DeviceWeightPicksTheGroup) {
  // A 40-character device code under which the weight 55 is stored. That weight leads to hall
  // 64002. The second client has no device code, so it gets weight 0 and hall 64001. The reply's
  // own 3 shows up in neither text.
  const std::string shared(40, '1');
  RedisCmd({"HSET", "userweight", shared, "55"});
  platformsim::OtherAccount a = Account(81040);
  a.weight = 3;  // a socket client's weight comes from "userweight", not from the reply
  users_->SetOtherAccount("acc-script", a);
  auto c = Checked(false, shared);
  auto text = Post(*c, "login.test/x", "type=testkey").text;
  EXPECT_NE(text.find(",hallid=64002,port=9201,weight=55,url=\"10.9.9.9\","), std::string::npos)
      << text;
  auto plain = Checked(false, "");
  text = Post(*plain, "login.test/x", "type=testkey").text;
  EXPECT_NE(text.find(",hallid=64001,port=9200,weight=0,"), std::string::npos) << text;
}

TEST_F(UrlLogin, HostileTextsStayInsideOneTable) {
  // Holds a quote, a line break, a closing brace, something that looks like another field and a
  // backslash at the very end, where it could swallow the closing quote of its field.
  const std::string hostile = "a\"b\nc},status=0,x={\\";
  platformsim::OtherAccount a = Account(81002);
  a.replyName = "q\"}\n";
  users_->SetOtherAccount("acc-script", a);
  ScriptAdapter::Script s;
  s.result.UserName = "acc-script";
  s.result.OpenID = hostile;
  s.result.UnionID = hostile;
  s.result.Custom = hostile;
  adapter_->Set(s);
  auto text = Text("login.test/x", "type=testkey&detail=true");
  EXPECT_TRUE(text.starts_with("return {status=0,")) << text;
  EXPECT_TRUE(testsupport::FormReader(text).Reply()) << text;
  // The quote, the line break and the backslash are escaped; the comma and the braces stay as they
  // are, since inside a quoted text they have no meaning.
  EXPECT_NE(text.find("tpcustom=\"a\\\"b\\nc},status=0,x={\\\\\""), std::string::npos) << text;
}

TEST_F(UrlLogin, NoReplyWithinTheWait) {
  api::other::SetLoginWait(100ms);
  // In this mode the server takes requests but keeps its replies until ReleaseHeld, which returns
  // how many it let go.
  users_->SetMode(Mode::Silent);
  logging::Capture cap;
  auto c = Checked();
  EXPECT_EQ(Post(*c, "login.test/x", "type=testkey").text, kFailed);
  EXPECT_EQ(CountOf(cap, "\"login: user service timeout\""), 1u) << cap.Text();
  EXPECT_EQ(users_->ReleaseHeld(), 1u);  // one login, no registration and no second login
}

// Both logins use one connection, so a reply cannot be matched by its connection alone. If the
// late reply for acc-a were taken, the second request would be answered with id 81021 instead of
// 81022.
TEST_F(UrlLogin, LateReplyIsNotTakenByTheNextAccountsLogin) {
  users_->SetOtherAccount("acc-a", Account(81021));
  users_->SetOtherAccount("acc-b", Account(81022));
  ScriptAdapter::Script s;
  s.result.UserName = "acc-a";
  adapter_->Set(s);
  api::other::SetLoginWait(100ms);
  users_->SetMode(Mode::Silent);
  auto c = Checked();
  EXPECT_EQ(Post(*c, "login.test/x", "type=testkey").text, kFailed);  // acc-a timed out

  // Raised before the second request, which must not time out while its reply is held back.
  api::other::SetLoginWait(10s);
  s.result.UserName = "acc-b";
  adapter_->Set(s);
  logging::Capture cap;
  const std::size_t n = users_->Count();
  c->Send(22, WebPost(7, "login.test/x", "type=testkey"));
  // Waits until the second request has arrived at the server. Releasing earlier could let just the
  // late reply go, and the order under test would not come about.
  ASSERT_TRUE(users_->WaitRequests(n + 1));
  EXPECT_EQ(users_->ReleaseHeld(), 2u);  // acc-a's late reply first, then acc-b's
  auto r = ReadReply(*c);
  EXPECT_EQ(r.key, 7u);
  EXPECT_NE(r.text.find(",id=81022,"), std::string::npos) << r.text;
  EXPECT_TRUE(Eventually([&] { return CountOf(cap, "other login reply failed", "late reply") == 1; }))
      << cap.Text();
}

// ---- Automatic registration.

// The channel player's registration record and trailer as the database server read them.
struct SentRegistration {
  std::string record, trailer;
};
// Reads the latest registration, cut to the 477 bytes of the fixed record, and returns empty
// strings when there is none. The min keeps the range valid for a shorter body; the callers then
// notice the wrong size.
SentRegistration LastRegistration(const platformsim::DatabaseServer& db) {
  auto all = db.RegisterRequests();
  if (all.empty()) return {};
  const auto& b = all.back().body;
  SentRegistration s;
  s.record.assign(b.begin(), b.begin() + std::min<std::size_t>(b.size(), 477));
  s.trailer.assign(all.back().trailer.begin(), all.back().trailer.end());
  return s;
}

// The n low bytes of v, lowest first. Le(5, 2) gives 05 00, and Le(0xFFFFFFFE, 4) gives FE FF FF
// FF, which is -2 as a signed number.
std::string Le(std::uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

TEST_F(UrlLogin, NewChannelPlayerIsRegisteredAndLoggedIn) {
  // Created before the request, so that both the registration's record and the login's record can
  // be caught.
  RecordSink sink;
  ScriptAdapter::Script s;
  s.result.UserName = "acc-new-1";
  s.result.OpenID = "open-1";
  s.result.UnionID = "union-1";
  s.result.NickName = "Tom 13912345678";
  s.result.Sex = 1;
  adapter_->Set(s);
  db_->SetRegisterAnswer({.result = 0, .userID = 91001, .userFrom = 5});
  logging::Capture cap;
  const std::size_t before = users_->RequestsOf(platformsim::kLoginByOther).size();
  auto text = Text("login.test/x",
                   "type=testkey&udid=dev-9&min_from=src&city=hz&detail=true&invite=77");
  EXPECT_TRUE(text.starts_with("return {status=0,")) << text << cap.Text();
  EXPECT_NE(text.find(",id=91001,"), std::string::npos) << text;
  // Two logins: the first finds no account, the second follows the registration and brings the id
  // 91001.
  EXPECT_EQ(users_->RequestsOf(platformsim::kLoginByOther).size(), before + 2);

  auto sent = db_->RegisterRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].route.ServerType, 1);
  EXPECT_EQ(sent[0].route.ToServer, 0);
  const auto reg = LastRegistration(*db_);
  ASSERT_EQ(reg.record.size(), 477u);
  EXPECT_EQ(reg.record.substr(12, 4), Le(1001, 4));
  EXPECT_EQ(reg.record.substr(16, 4), Le(31, 4));
  EXPECT_EQ(reg.record.substr(22, 4), Le(5, 2) + Le(0, 2));  // user from, no gifts configured
  // "tom " and the open id's digest prefix in place of the number, lower-cased, UTF-16.
  std::string nick;
  // Puts a zero byte after each character, which is UTF-16 in little-endian order for plain ASCII.
  // The 16 characters become 32 bytes, and the comparison below takes 34 to include the
  // terminator.
  for (char c : std::string("tom 274b0887fc06")) nick += std::string{c, '\0'};
  EXPECT_EQ(reg.record.substr(26, nick.size() + 2), nick + std::string(2, '\0'));
  // The account name is stored with one byte for a character, unlike the nickname. Its closing
  // zero is part of the ten bytes compared.
  EXPECT_EQ(reg.record.substr(98, 10), std::string("acc-new-1\0", 10));
  EXPECT_EQ(reg.record.substr(226, 16), std::string(16, '\0'));
  EXPECT_EQ(reg.record.substr(370, 6), std::string("dev-9\0", 6));
  EXPECT_EQ(reg.record.substr(412, 10), std::string("127.0.0.1\0", 10));
  EXPECT_EQ(reg.record[476], 1);
  // Six zero-terminated texts, the first of them empty: 1 + 8 + 7 + 4 + 8 + 3 = 31 bytes. The
  // length has to be given, as the literal begins with a zero.
  EXPECT_EQ(reg.trailer, std::string("\0union-1\0open-1\0src\0testkey\0hz\0", 31));
  EXPECT_EQ(CountOf(cap, "thirdparty register reply", "\"userID\":91001"), 1u) << cap.Text();
  // The new account's profile: the cleaned nickname (with the stored sex, for this type) goes to
  // the user server and the text.
  EXPECT_NE(text.find(",nickname=\"Tom 274B0887FC06\",sex=0,"), std::string::npos) << text;
  // The answer to the client does not by itself show that the profile update has reached the user
  // server, so this comes before the recorded updates are read.
  Barrier();
  auto updates = users_->RequestsOf(platformsim::kUpdateProfile);
  ASSERT_FALSE(updates.empty());
  std::string nickUnits;
  for (char c : std::string("Tom 274B0887FC06")) nickUnits += std::string{c, '\0'};
  // In order: the user id, avatar id 0, flag 1 for the nickname, sex 0, an empty avatar address
  // and the nickname. Of the three zeros at the end, two close the UTF-16 nickname and one stands
  // for the empty large avatar.
  EXPECT_EQ(std::string(updates.back().body.begin(), updates.back().body.end()),
            Le(91001, 4) + Le(0, 4) + std::string("\x01\0\0", 3) + nickUnits +
                std::string(3, '\0'));
  EXPECT_EQ(updates.back().route.GUID, gprotocol::UUID{});
  // The registration record (event 4, plus 8 with an invite) and the new player's login.
  ASSERT_TRUE(Eventually([&] { return sink.Values().size() == 2; }));
  // 12 is 4 for the registration plus 8, because the request carried invite=77.
  EXPECT_TRUE(sink.Values()[0].ends_with("\"event\":12}")) << sink.Values()[0];
}

TEST_F(UrlLogin, RegistrationReplies) {
  // Shortened for the silent case, which runs into the timeout. The other replies have to arrive
  // within this time as well.
  api::other::SetRegisterWait(300ms);
  struct Case {
    platformsim::RegisterAnswer answer;
    std::string text, err;
  };
  const std::string many = "return {status=-2,msg=\"您已注册多个id, 已停止您的注册功能\"}";
  // Except for 254, which has a text and status of its own, a failure gives the client the general
  // error, and just the log tells the causes apart. A reply cut at 134 bytes is one byte short of
  // the 135 that are read.
  const std::vector<Case> cases = {
      {{.result = 1}, kSystem, "register: bad username"},
      {{.result = 2}, kSystem, "register: bad nickname"},
      {{.result = 3}, kSystem, "register: bad spreader"},
      {{.result = 9}, kSystem, "register: 9 from database server"},
      {{.result = 254}, many, "register: two many accounts for the same device"},
      {{.result = 0, .cutAt = 134}, kSystem, "register: bad message"},
      {{.result = 0, .silent = true}, kSystem, "register: timeout"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.err);
    ScriptAdapter::Script s;
    // A fresh name for each case, so an account from an earlier one cannot turn the registration
    // into a plain login.
    s.result.UserName = "acc-reply-" + std::to_string(n++);
    adapter_->Set(s);
    db_->SetRegisterAnswer(k.answer);
    logging::Capture cap;
    EXPECT_EQ(Text("login.test/x", "type=testkey"), k.text);
    EXPECT_EQ(CountOf(cap, "\"" + k.err + "\""), 1u) << cap.Text();
  }
  // A longer reply is read from its first 135 bytes.
  ScriptAdapter::Script s;
  s.result.UserName = "acc-reply-long";
  adapter_->Set(s);
  db_->SetRegisterAnswer({.result = 0, .userID = 91002, .cutAt = 200});
  EXPECT_NE(Text("login.test/x", "type=testkey").find(",id=91002,"), std::string::npos);
}

// The wait is still the 10 s from SetUp, and the database server stays silent, so the log line can
// appear quickly just because the client went away.
TEST_F(UrlLogin, RegistrationWaitEndsWhenTheClientLeaves) {
  db_->SetRegisterAnswer({.result = 1, .silent = true});
  logging::Capture cap;
  const std::size_t before = db_->RegisterRequests().size();
  auto c = Checked();
  c->Send(22, WebPost(1, "login.test/x", "type=testkey"));
  // The connection is closed after the request has reached the database server. Closed sooner, the
  // request might end before the wait for the registration begins.
  ASSERT_TRUE(Eventually([&] { return db_->RegisterRequests().size() == before + 1; }));
  c->Close();
  EXPECT_TRUE(Eventually([&] {
    return CountOf(cap, "register: canceled by peer", c->guid.String()) == 1;
  })) << cap.Text();
}

TEST_F(UrlLogin, ProfileUpdateCopiesTheChannelsAvatar) {
  testsupport::HttpFake source;                // the channel's pictures
  testsupport::HttpFake store({.tls = true});  // the object storage
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "picture";
  source.Route("GET", "/pic/132", {.body = jpeg});
  // The valid start is followed by 3 * 1048576 bytes, so this picture is refused for its size and
  // not for its content.
  source.Route("GET", "/big/132", {.body = jpeg + std::string(3u << 20, 'x')});
  source.Route("GET", "/page/132", {.body = "<html>login</html>"});
  source.Redirect("GET", "/moved/132", "http://10.0.0.1/pic/132");
  store.Route("*", "*", {.status = 200});
  auto o = configs::Get();
  // Keeps a copy made before the changes below, and its destructor installs it even when a check
  // ends the test early.
  struct Restore {
    configs::EnvOpt o;
    ~Restore() { (void)configs::Install(o); }
  } restore{o};
  const std::string domain = "127.0.0.1:" + std::to_string(store.port());
  o.Brand.ID = 3;  // every "wechat" login brings the profile up to date
  o.AliOss.Domain = domain;
  // The storage fake speaks TLS with a certificate from the test authority, so the HTTP client has
  // to be told to accept that authority.
  httpclient::SetTLSCAFile(testsupport::TestCA::Shared().caFile());
  oss::Init("AKID", "s3cret", domain, "bkt");

  const std::uint32_t user = 1234567;
  const std::string src = source.BaseUrl();
  const std::string pic = src + "/pic/132";
  // The stored copy is named after its source: the folder is the last four digits of the user id,
  // 4567 of 1234567, and the file is the MD5 of the picture's address. The same picture thus leads
  // to the same address again, which is how "the copy exists" is recognised.
  const std::string copy = "https://" + domain + "/img/4567/" + utils::Md5Sum(pic) + ".jpg";
  const std::string stored = "http://stored.example/a.jpg";
  const std::string units = std::string("N\0e\0w\0", 6);
  struct Case {
    std::string name;
    std::string channelAvatar, channelNick;
    bool allow;  // avatar_fetch_allow_networks admits loopback
    // -2 goes with a copied avatar, and the updates below send this value. The two rows with an
    // existing copy differ in this id alone: with -2 nothing is sent, with -1 the profile is
    // updated.
    std::int32_t storedID;
    std::string storedAvatar;
    std::string body;  // the 21756 body; "" = nothing sent
    bool put;
    std::string avatar, avatarHD;  // of the detail text
  };
  // Builds the expected update. The flag is a sum of bits: 1 means a new nickname, and 6 stands
  // for the avatar fields, so 7 means both. The sex is the stored 1, and the nickname stays empty
  // when it has not changed.
  auto body = [&](std::uint8_t flag, const std::string& url, const std::string& nick,
                  const std::string& hd) {
    return Le(user, 4) + Le(0xFFFFFFFE, 4) + static_cast<char>(flag) + '\x01' + url +
           std::string(1, '\0') + nick + std::string(2, '\0') + hd + std::string(1, '\0');
  };
  // The large avatar is the channel's address with the last part replaced by 0. A picture that
  // can't be fetched or is not accepted leaves the stored avatar in place, but the update is still
  // sent for the large one. An address that does not start as a web address changes nothing at
  // all.
  const std::vector<Case> cases = {
      {"copied", pic, "Old", true, 5, stored, body(6, copy, "", src + "/pic/0"), true, copy,
       src + "/pic/0"},
      {"copied with a new nickname", pic, "New", true, 5, stored,
       body(7, copy, units, src + "/pic/0"), true, copy, src + "/pic/0"},
      {"the copy exists", pic, "Old", true, -2, copy, "", false, copy, "stored-hd"},
      {"the copy exists, avatar id -1", pic, "Old", true, -1, copy,
       body(6, pic, "", src + "/pic/0"), false, pic, src + "/pic/0"},
      {"not a web address", "file:///etc/passwd", "Old", true, 5, stored, "", false, stored,
       "stored-hd"},
      {"loopback without the setting", pic, "New", false, 5, stored,
       body(7, stored, units, src + "/pic/0"), false, stored, src + "/pic/0"},
      {"another scheme", "httpx://127.0.0.1/pic/132", "Old", true, 5, stored,
       body(6, stored, "", "httpx://127.0.0.1/pic/0"), false, stored, "httpx://127.0.0.1/pic/0"},
      {"metadata address", "http://169.254.169.254/latest/132", "Old", true, 5, stored,
       body(6, stored, "", "http://169.254.169.254/latest/0"), false, stored,
       "http://169.254.169.254/latest/0"},
      {"private address", "http://10.0.0.1/pic/132", "Old", true, 5, stored,
       body(6, stored, "", "http://10.0.0.1/pic/0"), false, stored, "http://10.0.0.1/pic/0"},
      {"redirect", src + "/moved/132", "Old", true, 5, stored,
       body(6, stored, "", src + "/moved/0"), false, stored, src + "/moved/0"},
      {"3 MiB", src + "/big/132", "Old", true, 5, stored, body(6, stored, "", src + "/big/0"),
       false, stored, src + "/big/0"},
      {"an HTML page", src + "/page/132", "Old", true, 5, stored,
       body(6, stored, "", src + "/page/0"), false, stored, src + "/page/0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    o.AvatarFetchAllowNetworks = k.allow ? std::vector<std::string>{"127.0.0.0/8"}
                                         : std::vector<std::string>{};
    ASSERT_TRUE(configs::Install(o));
    platformsim::OtherAccount a = Account(user);
    // Nickname "Old", the stored avatar id, sex 1, the stored avatars, no password.
    a.tail = {'O', 0, 'l', 0, 'd', 0, 0, 0};
    // Lowest byte first, so -2 is written as FE FF FF FF.
    for (int i = 0; i < 4; ++i) a.tail.push_back(static_cast<std::uint8_t>(k.storedID >> (8 * i)));
    a.tail.push_back(1);
    // Each address is followed by a zero, which is what separates the two in the reply.
    for (const std::string& t : {k.storedAvatar, std::string("stored-hd")}) {
      a.tail.insert(a.tail.end(), t.begin(), t.end());
      a.tail.push_back(0);
    }
    a.tail.push_back(0);
    users_->SetOtherAccount("acc-avatar", a);
    ScriptAdapter::Script s;
    s.result.UserName = "acc-avatar";
    s.result.OpenID = "open-1";
    s.result.NickName = k.channelNick;
    s.result.AvatarURL = k.channelAvatar;
    adapter_->Set(s);
    // Both counts are taken inside the loop, as the records of the earlier cases remain in the two
    // servers.
    const std::size_t updates = users_->RequestsOf(platformsim::kUpdateProfile).size();
    const std::size_t puts = store.RequestCount();
    const std::string text = Text("login.test/x", "type=wechat&code=c&detail=true");
    EXPECT_NE(text.find(",avatar=\"" + k.avatar + "\",avatarHD=\"" + k.avatarHD + "\","),
              std::string::npos)
        << text;
    Barrier();
    auto sent = users_->RequestsOf(platformsim::kUpdateProfile);
    // Fatal, because sent.back() below must be the update of this case and not one left from an
    // earlier case.
    ASSERT_EQ(sent.size(), updates + (k.body.empty() ? 0 : 1));
    if (!k.body.empty()) {
      EXPECT_EQ(std::string(sent.back().body.begin(), sent.back().body.end()), k.body);
    }
    ASSERT_EQ(store.RequestCount(), puts + (k.put ? 1 : 0));
    if (k.put) {
      auto put = store.Requests().back();
      EXPECT_EQ(put.method, "PUT");
      EXPECT_EQ(put.target, "/img/4567/" + utils::Md5Sum(pic) + ".jpg");
      EXPECT_EQ(put.body, jpeg);
      EXPECT_EQ(put.Header("Content-Type"), "image/jpeg");
    }
  }
}

TEST_F(UrlLogin, PerAddressLimitAndChannelBlock) {
  const std::uint32_t loopback = 0x7F000001;
  auto o = configs::Get();
  auto restore = o;
  struct Restore {
    configs::EnvOpt o;
    ~Restore() { (void)configs::Install(o); }
  } r{restore};
  const std::string hc = "return {status=10000,code=\"EU_IP_RESTRICTION_HC\",msg=\"注册限制\"}";
  const std::string day = "return {status=10000,code=\"EU_IP_RESTRICTION_DAY\",msg=\"注册限制\"}";
  // Registrations by other tests come from the same loopback address and may have raised its
  // count, so the count is dropped first.
  RedisCmd({"DEL", "regusers"});
  const std::size_t base = db_->RegisterRequests().size();
  // Counts the registrations since the start of this test; the later numbers, 3 and then 6, are
  // running totals.
  auto sent = [&] { return db_->RegisterRequests().size() - base; };

  // Blocked until a later second: refused before anything is counted or sent.
  o.RegBlockIPs.BlockedUntil = {{loopback, std::time(nullptr) + 3600}};
  o.RegBlockIPs.MaxRegCountPerIPDay = 0;
  ASSERT_TRUE(configs::Install(o));
  EXPECT_EQ(Text("login.test/x", "type=testkey"), hc);
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(RedisCmd({"EXISTS", "regusers"}), ":0\r\n");  // limit off: not touched

  // A past time: the daily rule applies; three pass, the fourth is refused.
  o.RegBlockIPs.BlockedUntil = {{loopback, std::time(nullptr) - 1}};
  o.RegBlockIPs.MaxRegCountPerIPDay = 3;
  ASSERT_TRUE(configs::Install(o));
  // Each round uses a new account name. A known one would log in directly and use up none of the
  // three registrations.
  for (int i = 0; i < 3; ++i) {
    ScriptAdapter::Script s;
    s.result.UserName = "acc-lim-" + std::to_string(i);
    adapter_->Set(s);
    db_->SetRegisterAnswer({.userID = static_cast<std::uint32_t>(92000 + i)});
    EXPECT_TRUE(Text("login.test/x", "type=testkey").starts_with("return {status=0,"));
  }
  ScriptAdapter::Script s;
  s.result.UserName = "acc-lim-x";
  adapter_->Set(s);
  EXPECT_EQ(Text("login.test/x", "type=testkey"), day);
  EXPECT_EQ(sent(), 3u);

  // Twenty at once with a fresh count: exactly three reach the database server.
  RedisCmd({"DEL", "regusers"});
  // The registration is counted but then refused by the database server. "acc-lim-x" therefore
  // stays unknown, and the twenty clients can all try to register the same name.
  db_->SetRegisterAnswer({.result = 1});
  std::vector<std::unique_ptr<Client>> clients;
  // The connections are made beforehand and the requests are sent before a single answer is read,
  // so that they overlap. This is what tests that counting and checking happen as one step.
  for (int i = 0; i < 20; ++i) clients.push_back(Checked());
  for (auto& c : clients) c->Send(22, WebPost(3, "login.test/x", "type=testkey"));
  int refused = 0;
  for (auto& c : clients) refused += ReadReply(*c).text == day;
  // 20 requests less the 3 allowed leave 17 refusals.
  EXPECT_EQ(refused, 17);
  EXPECT_EQ(sent(), 6u);

  // A count the store cannot read: the server error, nothing sent.
  RedisCmd({"HSET", "regusers", std::to_string(loopback), "x"});
  logging::Capture cap;
  EXPECT_TRUE(Text("login.test/x", "type=testkey")
                  .starts_with("return {status=20000,code=\"ES_IP_RESTRICTION\""));
  EXPECT_EQ(sent(), 6u);

  // The channel block comes after the count, which grows.
  RedisCmd({"DEL", "regusers"});
  o.TPRegBlockChanns = {{31, true}};
  ASSERT_TRUE(configs::Install(o));
  auto c = Checked();
  const std::string blocked = Post(*c, "login.test/x", "type=testkey").text;
  // The text ends in a number made from the connection's GUID, so the client has to be kept and
  // Text cannot be used here.
  EXPECT_EQ(blocked, "return {status=10000,msg=\"注册限制, 错误码 " + std::to_string(c->guid.Int()) + "\"}");
  // The raw Redis reply: a value one byte long, and that byte is 1. The blocked attempt was
  // counted, though nothing went to the database server.
  EXPECT_EQ(RedisCmd({"HGET", "regusers", std::to_string(loopback)}), "$1\r\n1\r\n");
  EXPECT_EQ(sent(), 6u);
}

// Replies of a fake route in turn; the last one repeats. Declared before the fake, so it
// outlives the fake's thread.
class ReplyScript {
 public:
  // Needs at least one reply, as the handler takes the front of the list without looking. Replies
  // left over from the previous case are thrown away.
  void Set(std::vector<testsupport::HttpReply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
  }
  testsupport::HttpHandler Handler() {
    // The handler holds a pointer to this object, so the object must outlive the fake that calls
    // it.
    return [this](const testsupport::HttpRequest&) {
      std::lock_guard lock(mu_);
      testsupport::HttpReply r = replies_.front();
      // The last reply stays in the list. With {invalid, rank} the first query gets invalid and
      // the later ones rank; with {invalid} alone a second query gets invalid again.
      if (replies_.size() > 1) replies_.erase(replies_.begin());
      return r;
    };
  }

 private:
  std::mutex mu_;
  std::vector<testsupport::HttpReply> replies_;
};

// Points the WeChat API at a loopback fake (its certificate from the test CA) while it lives.
struct UseWechatAPI {
  // The member "before" is initialised before this body runs, so it holds the configuration as it
  // was without the fake's address. The object is not copyable, since a second destructor would
  // install the old configuration too early.
  explicit UseWechatAPI(const testsupport::HttpFake& api) {
    auto o = before;
    o.WechatAPIHost = "127.0.0.1:" + std::to_string(api.port());
    installed = static_cast<bool>(configs::Install(o));
    httpclient::SetTLSCAFile(testsupport::TestCA::Shared().caFile());
  }
  ~UseWechatAPI() { (void)configs::Install(before); }
  UseWechatAPI(const UseWechatAPI&) = delete;
  UseWechatAPI& operator=(const UseWechatAPI&) = delete;

  configs::EnvOpt before = configs::Get();
  // A constructor cannot use the fatal checks, so the outcome is kept here and the tests assert
  // it.
  bool installed = false;
};

TEST_F(UrlLogin, WechatRegistrationGateAndRiskQuery) {
  ReplyScript script;
  testsupport::HttpFake api({.tls = true});
  api.Route("POST", "/wxa/getuserriskrank", script.Handler());
  api.Route("POST", "/publicpoc/sns/getuserriskrank", script.Handler());
  UseWechatAPI wechat(api);
  ASSERT_TRUE(wechat.installed);
  // SetUp does not set this wait, so the test has to bring back the 4 s itself, also when a check
  // ends it early.
  struct RestoreWait {
    ~RestoreWait() { api::other::SetRiskWait(4s); }
  } restoreWait;
  // Far below the 3 s of the hanging reply, so that case ends in a timeout of the query and not in
  // a late answer.
  api::other::SetRiskWait(300ms);
  // The mini program's token is looked up under its id. It is the one expected in the queries to
  // /wxa, while the app path uses the adapter's AccessToken.
  RedisCmd({"SET", "wx-mini", "mini-tok-1"});

  const testsupport::HttpReply rank{.body = "{\"errcode\":0,\"riskrank\":4}"};
  const testsupport::HttpReply invalid{.body = "{\"errcode\":40001,\"errmsg\":\"invalid credential\"}"};
  const testsupport::HttpReply hang{.body = "{}", .delay = 3s};
  struct Case {
    std::string name;
    bool marked;
    std::string from;   // "wechat_login_from" as the adapter sets it
    std::string query;  // what the client adds
    std::vector<testsupport::HttpReply> replies;
    std::string path;  // of every query
    std::size_t queries;
    bool registered;
  };
  // The adapter's mark decides about the registration, and the same mark sent by a client counts
  // for nothing. A failed risk query does not stop the registration. An invalid token is retried
  // once on the mini-program path and not on the app path, so two queries are the maximum.
  const std::vector<Case> cases = {
      {"no mark, the client's own mark", false, "", "&wechat_code_verified=yes", {rank}, "", 0,
       false},
      {"app login", true, "1", "&wechat_login_from=2&wechat_access_token=client-tok", {rank},
       "/publicpoc/sns/getuserriskrank", 1, true},
      {"app login, invalid token: no second query", true, "1", "", {invalid},
       "/publicpoc/sns/getuserriskrank", 1, true},
      {"mini program, invalid token", true, "2", "&wechat_login_from=1", {invalid, rank},
       "/wxa/getuserriskrank", 2, true},
      {"mini program, twice invalid", true, "2", "", {invalid}, "/wxa/getuserriskrank", 2, true},
      {"hanging API", true, "2", "", {hang}, "/wxa/getuserriskrank", 1, true},
      {"invalid, then hanging", true, "", "", {invalid, hang}, "/wxa/getuserriskrank", 2, true},
      {"server error", true, "", "", {{.status = 500, .body = "down"}}, "/wxa/getuserriskrank", 1,
       true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    script.Set(k.replies);
    ScriptAdapter::Script s;
    s.result.UserName = "acc-wx-" + std::to_string(n++);
    s.result.OpenID = "wx-open";
    s.result.CodeVerified = k.marked;
    s.result.AccessToken = "user-tok";
    // Left out when the case names none, which also tests a login without this key; those rows
    // expect the mini-program path.
    if (!k.from.empty()) s.sideKeys["wechat_login_from"] = k.from;
    adapter_->Set(s);
    logging::Capture cap;
    const std::size_t registrations = db_->RegisterRequests().size();
    const std::size_t queries = api.Requests().size();
    const std::string text = Text("login.test/x", "type=wechat&wechat_id=wx-mini" + k.query);
    if (k.registered) {
      EXPECT_TRUE(text.starts_with("return {status=0,")) << text;
    } else {
      EXPECT_EQ(text,
                "return {status=10000,code=\"EU_UNAUTHORIZED_WECHAT_REG\","
                "msg=\"unauthorized registration by wechat\"}");
    }
    EXPECT_EQ(db_->RegisterRequests().size(), registrations + (k.registered ? 1 : 0));
    auto reqs = api.Requests();
    ASSERT_EQ(reqs.size(), queries + k.queries);
    for (std::size_t i = queries; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].path, k.path);
      EXPECT_EQ(reqs[i].body,
                "{\"appid\": \"wx-mini\", \"openid\": \"wx-open\", \"scene\": 0, \"client_ip\": "
                "\"127.0.0.1\"}");
    }
    // Skipped when no query was made, since reqs[queries] would then lie behind the end of the
    // list.
    if (k.queries > 0) {
      // The app path carries the token the channel gave, never the client's.
      EXPECT_EQ(reqs[queries].query,
                k.path.starts_with("/publicpoc") ? "access_token=user-tok" : "access_token=mini-tok-1");
    }
    // Neither token may show up in the log, including the cases where the query fails and the
    // failure is logged.
    EXPECT_EQ(cap.Text().find("user-tok"), std::string::npos);
    EXPECT_EQ(cap.Text().find("mini-tok-1"), std::string::npos);
  }
}

// The risk reply is read as its record: keys in any letter case, a value of another type is
// a decoding error (a failed query), and null reads as rank 0.
TEST_F(UrlLogin, RiskRankReplyIsReadAsItsRecord) {
  ReplyScript script;
  testsupport::HttpFake api({.tls = true});
  api.Route("POST", "/wxa/getuserriskrank", script.Handler());
  UseWechatAPI wechat(api);
  ASSERT_TRUE(wechat.installed);
  RedisCmd({"SET", "wx-mini", "mini-tok-1"});

  struct Case {
    std::string name;
    std::vector<std::string> bodies;
    std::size_t queries;
    bool ranked;  // "wechat_reg" rather than "riskcontrol_failed"
  };
  // "ErrCode" must be recognised as the error code, or the second query would not happen. The text
  // "0" and the rank 2.5 are failures although their values look usable. In these cases too the
  // player is registered and logged in.
  const std::vector<Case> cases = {
      {"token invalid, keys in other case",
       {R"({"ErrCode":40001,"ErrMsg":"invalid credential"})", R"({"errcode":0,"riskrank":4})"}, 2,
       true},
      {"error code as a text", {R"({"errcode":"0","riskrank":4})"}, 1, false},
      {"fractional rank", {R"({"errcode":0,"riskrank":2.5})"}, 1, false},
      {"null", {"null"}, 1, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<testsupport::HttpReply> replies;
    for (const auto& body : k.bodies) replies.push_back({.body = body});
    script.Set(std::move(replies));
    ScriptAdapter::Script s;
    s.result.UserName = "acc-rank-" + std::to_string(n++);
    s.result.OpenID = "wx-open";
    s.result.CodeVerified = true;
    // Selects the mini-program path, the one this fake has a route for.
    s.sideKeys["wechat_login_from"] = "2";
    adapter_->Set(s);
    logging::Capture cap;
    const std::size_t queries = api.Requests().size();
    const std::string text = Text("login.test/x", "type=wechat&wechat_id=wx-mini");
    EXPECT_TRUE(text.starts_with("return {status=0,")) << text;
    EXPECT_EQ(api.Requests().size(), queries + k.queries);
    const std::string log = cap.Text();
    // The tabs make the search match the whole field of the log line and not a part of another
    // word.
    EXPECT_EQ(log.find("\twechat_reg\t") != std::string::npos, k.ranked) << log;
    EXPECT_EQ(log.find("\triskcontrol_failed\t") != std::string::npos, !k.ranked) << log;
  }
}

TEST_F(UrlLogin, RegistrationGifts) {
  auto o = configs::Get();
  struct Restore {
    configs::EnvOpt o;
    ~Restore() { (void)configs::Install(o); }
  } r{o};
  configs::EntityRegGive give;
  give.Ext = {{8, 3}};
  // Names another application, so it has no effect on the clients here, which use 1001. The last
  // case puts 1001_31 in its place.
  give.Disable = {"1002_31"};
  o.RegGive = give;
  o.Brand.ID = 3;
  ASSERT_TRUE(configs::Install(o));
  // One gift at the start of the trailer takes 15 bytes: three zeros, then the 8 in four bytes and
  // the 3 in eight.
  const std::string gift = std::string("\0\0\0", 3) + Le(8, 4) + Le(3, 8);
  struct Case {
    std::uint16_t userFrom;
    std::string type;
    bool gifts;
  };
  int n = 0;
  for (const Case& k : {Case{5, "testkey", true}, Case{21, "testkey", false},
                        Case{22, "testkey", false}, Case{0, "disabled", false}}) {
    SCOPED_TRACE(k.userFrom);
    // "disabled" is a mark for the loop and not a channel type; the request below still sends
    // testkey. This case has to stay last, because the changed configuration remains in force for
    // whatever follows in this test.
    if (k.type == "disabled") {
      o.RegGive->Disable = {"1001_31"};
      ASSERT_TRUE(configs::Install(o));
    }
    ScriptAdapter::Script s;
    s.result.UserName = "acc-gift-" + std::to_string(n++);
    s.result.UserFrom = k.userFrom;
    adapter_->Set(s);
    EXPECT_TRUE(Text("login.test/x", "type=testkey").starts_with("return {status=0,"));
    const auto reg = LastRegistration(*db_);
    ASSERT_EQ(reg.record.size(), 477u);
    // The number of gifts, two bytes after the channel id in the record. It has to agree with the
    // trailer, where the gift itself stands or is missing.
    EXPECT_EQ(reg.record.substr(24, 2), Le(k.gifts ? 1 : 0, 2));
    EXPECT_EQ(reg.trailer.starts_with(gift), k.gifts);
  }
}

TEST_F(UrlLogin, LoginRecordsWithAndWithoutTheInvite) {
  RecordSink sink;
  users_->SetOtherAccount("acc-script", Account(81030));
  struct Case {
    std::uint16_t userFrom;
    std::string query;
    std::string event;
    bool invite;
  };
  // 56 is 48 plus 8 for the invite. An invite in the query is not enough: with channel id 35 it is
  // recorded, with 5 it is ignored.
  const std::vector<Case> cases = {
      {35, "type=testkey&invite=777", "\"event\":56}", true},
      {36, "type=testkey", "\"event\":48}", false},
      {5, "type=testkey&invite=777", "\"event\":48}", false},
  };
  for (const auto& k : cases) {
    ScriptAdapter::Script s;
    s.result.UserName = "acc-script";
    s.result.UserFrom = k.userFrom;
    adapter_->Set(s);
    EXPECT_TRUE(Text("login.test/x", k.query).starts_with("return {status=0,"));
  }
  // The records arrive some time after the answers, so the test waits for the full number. As the
  // requests were made one after another, the records are then compared in the order of the cases.
  ASSERT_TRUE(Eventually([&] { return sink.Values().size() == cases.size(); }));
  auto values = sink.Values();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(values[i].ends_with(cases[i].event)) << values[i];
    EXPECT_NE(values[i].find("\"userid\":81030,"), std::string::npos) << values[i];
    EXPECT_EQ(values[i].find("\"inviteuserid\":777") != std::string::npos, cases[i].invite)
        << values[i];
  }
}

TEST_F(UrlLogin, AfterLoginHookRunsOnceWithTheUserID) {
  users_->SetOtherAccount("acc-script", Account(81003));
  ScriptAdapter::Script s;
  s.result.UserName = "acc-script";
  s.hook = true;
  adapter_->Set(s);
  EXPECT_TRUE(Text("login.test/x", "type=testkey").starts_with("return {status=0,"));
  // Compares the whole list, so a second run of the hook fails the test just like a missing one.
  EXPECT_EQ(adapter_->Hooked(), std::vector<std::uint32_t>{81003});
}

TEST_F(UrlLogin, ClientStatedAppleLogin) {
  // "apple" names the account by the MD5 of the MD5 of the client's uid.
  const std::string name = utils::Md5Sum(utils::Md5Sum("player-7"));
  users_->SetOtherAccount(name, Account(81011));
  auto text = Text("login.test/x", "type=apple&uid=player-7");
  EXPECT_TRUE(text.starts_with("return {status=0,")) << text;
  // The openid is the MD5 of the uid taken once, while the account name above takes it twice.
  EXPECT_NE(text.find("openid=\"" + utils::Md5Sum("player-7") + "\""), std::string::npos) << text;
  auto reqs = users_->RequestsOf(platformsim::kLoginByOther);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().userName, name);
  // UserFrom comes from the table installed in SetUpTestSuite, where apple has 41.
  EXPECT_EQ(reqs.back().userFrom, 41);
  EXPECT_EQ(Text("login.test/x", "type=apple"), kSystem);  // "param(uid) is required"
}

TEST_F(UrlLogin, TessimLoginEndToEnd) {
  users_->SetOtherAccount("tsm-player-9", Account(81004));
  const std::string openid = Seal("tsm-player-9");
  auto c = Checked();
  // Escaped because the sealed text can hold characters that have a meaning of their own in a
  // query.
  auto text = Post(*c, "login.test/x", "type=tessim&openid=" + utils::QueryEscape(openid)).text;
  EXPECT_TRUE(text.starts_with("return {status=0,")) << text;
  EXPECT_NE(text.find(",id=81004,"), std::string::npos) << text;
  auto reqs = users_->RequestsOf(platformsim::kLoginByOther);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().userName, "tsm-player-9");
  EXPECT_EQ(reqs.back().userFrom, 40);
  // Sealed under another key: the adapter's own refusal text.
  auto bad = Post(*c, "login.test/x", "type=tessim&openid=" + utils::QueryEscape(openid.substr(4))).text;
  // This openid lacks the first four characters of the good one and can't be opened. The refusal
  // arrives on the same connection that has just logged in.
  EXPECT_TRUE(bad.starts_with("return {status=20000,code=\"EC_TESSIM_PARAMS\"")) << bad;
}

// ---- Account merge.

TEST_F(UrlLogin, MergeGateAndRecord) {
  auto& server = testsupport::SharedMariaDb();
  // A database of its own, so the row count below starts from an empty table.
  const std::string schema = server.NewDatabase("merge").value();
  ASSERT_TRUE(server
                  .Exec("CREATE TABLE " + schema +
                        ".channel_acc_merge (userid INT UNSIGNED, appid INT UNSIGNED, "
                        "channelid INT UNSIGNED, created_at VARCHAR(10), userfrom INT, "
                        "username VARCHAR(64), channel_acc_username VARCHAR(64), "
                        "PRIMARY KEY (userid, channelid)) DEFAULT CHARSET=utf8mb4")
                  .has_value());
  env::SqlOptions so;
  so.host = server.host();
  so.port = server.port();
  so.user = server.user();
  so.schema = schema;
  so.maxIdle = 1;
  env::Env e;
  e.businessRedisConn = env::GetBusinessRedisConn();
  e.wechatAppInfoRedisConn = e.businessRedisConn;
  // The whole environment is replaced, which is why the Redis connections were carried over above.
  // It has to be in place before StartAccMerge is called.
  e.sqlDB = env::SqlDB::Open(so);
  env::SetForTest(std::move(e));
  env::StartAccMerge({{31, {12, "chan_user"}}});  // the clients' channel
  // Stops the merge and starts it again with no conditions. Otherwise the clients' channel would
  // remain under the merge rule in the tests that follow.
  struct Stop {
    ~Stop() {
      env::DefaultAccMerge()->Stop();
      env::StartAccMerge({});
    }
  } stop;
  auto rows = [&] {
    return server.Query("SELECT userid, appid, channelid, userfrom, username, "
                        "channel_acc_username FROM " + schema + ".channel_acc_merge");
  };

  // Unknown account, the condition holds: refused with the code word, nothing registered.
  logging::Capture cap;
  const std::size_t before = users_->RequestsOf(platformsim::kLoginByOther).size();
  EXPECT_EQ(Text("login.test/x", "type=testkey&chan_user=cu-1"),
            "return {status=10000,code=\"EU_CHANNEL_NEW_USER_DISABLED\",msg=\"\"}");
  // One login and no second one: the refusal comes after the user server reported the account as
  // unknown and before a registration is tried.
  EXPECT_EQ(users_->RequestsOf(platformsim::kLoginByOther).size(), before + 1);
  EXPECT_EQ(CountOf(cap, "register: "), 0u);
  // The reserved channel id, or no value under the named parameter: no merge, registration.
  for (std::string_view q : {"type=testkey&chan_user=cu-1&userfromid=12", "type=testkey"}) {
    const std::size_t registered = db_->RegisterRequests().size();
    db_->SetRegisterAnswer({.result = 1});
    cap.Clear();
    // Result 1 from the database server shows that the registration was really attempted, as the
    // text alone would not tell it from other failures.
    EXPECT_EQ(Text("login.test/x", q), kSystem);
    EXPECT_EQ(CountOf(cap, "\"register: bad username\""), 1u) << cap.Text();
    EXPECT_EQ(db_->RegisterRequests().size(), registered + 1);
  }

  // A login with the condition queues one record with the reply's account name.
  platformsim::OtherAccount a = Account(81010);
  // Differs from the adapter's "acc-script", so the stored row shows which of the two names was
  // used.
  a.replyName = "acc-canonical";
  users_->SetOtherAccount("acc-script", a);
  EXPECT_TRUE(Text("login.test/x", "type=testkey&chan_user=cu-1").starts_with("return {status=0,"));
  // A login without chan_user. It must not add a row, and the wait below looks for exactly one.
  EXPECT_TRUE(Text("login.test/x", "type=testkey").starts_with("return {status=0,"));
  // The record is written some time after the answer. A query can also fail, so r is tested before
  // its size is read.
  ASSERT_TRUE(Eventually([&] {
    auto r = rows();
    return r && r->size() == 1;
  }));
  auto r = rows();
  ASSERT_TRUE(r && r->size() == 1);
  const auto& row = r->front();
  EXPECT_EQ(row[0].value_or(""), "81010");
  EXPECT_EQ(row[1].value_or(""), "1001");
  EXPECT_EQ(row[2].value_or(""), "31");
  EXPECT_EQ(row[3].value_or(""), "5");
  EXPECT_EQ(row[4].value_or(""), "acc-canonical");
  EXPECT_EQ(row[5].value_or(""), "cu-1");
}

// ---- Account upgrade.

TEST_F(UrlLogin, UpgradeRequestAndResults) {
  users_->SetOtherAccount("acc-new", Account(81005));
  struct Case {
    std::string name, value;
    std::uint16_t userFrom;
    bool asked;
  };
  // After unescaping and trimming, the value has to be exactly 1; "01" and "true" ask for nothing.
  // The login itself succeeds in each of these cases.
  for (const Case& k : {Case{"spaces around 1", "%201%20", 5, true}, Case{"01", "01", 5, false},
                        Case{"true", "true", 5, false}, Case{"empty", "", 5, false},
                        Case{"channel 35", "1", 35, true}}) {
    SCOPED_TRACE(k.name);
    ScriptAdapter::Script s;
    s.result.UserName = "acc-new";
    s.result.UserFrom = k.userFrom;
    // Given in each case, but they count for channel 35 alone. There the former account comes from
    // the adapter; elsewhere its name is the client's coverUserName.
    s.sideKeys = {{"original_username", "old-wx"}, {"original_userfrom", "testkey"}};
    adapter_->Set(s);
    const std::size_t before = db_->ChangeRequests().size();
    auto c = Checked();
    auto text = Post(*c, "login.test/x",
                     "type=testkey&accountUpgrade=" + k.value +
                         "&coverUserName=old-name&udid=dev-1")
                    .text;
    EXPECT_TRUE(text.starts_with("return {status=0,")) << text;
    auto reqs = db_->ChangeRequests();
    // Fatal, because reqs.back() below must be the request of this case.
    ASSERT_EQ(reqs.size(), before + (k.asked ? 1 : 0));
    if (!k.asked) continue;
    const auto& r = reqs.back();
    EXPECT_EQ(r.route.GUID, c->guid);
    EXPECT_EQ(r.route.FromServer, kServerID & 0xFFFF);
    EXPECT_EQ(r.route.ToServer, 0);
    EXPECT_EQ(r.route.ServerType, 1);
    // The body has 322 bytes: the former name at 0, the new name at 128, the device at 272, the
    // former channel id at 318 and the new one at 320. The ids used here fit into one byte, so the
    // high bytes stay zero.
    gprotocol::Bytes want(322, 0);
    const std::string old = k.userFrom == 35 ? "old-wx" : "old-name";
    std::copy(old.begin(), old.end(), want.begin());
    const std::string name = "acc-new";
    std::copy(name.begin(), name.end(), want.begin() + 128);
    const std::string dev = "dev-1";
    std::copy(dev.begin(), dev.end(), want.begin() + 272);
    want[318] = k.userFrom == 35 ? 5 : static_cast<std::uint8_t>(k.userFrom);  // testkey's id
    want[320] = static_cast<std::uint8_t>(k.userFrom);
    EXPECT_EQ(r.body, want);
  }
}

// For channel 35 the former account has to come from the adapter. As it names none, the request
// goes out with no former account, and neither the client's original_username nor its
// coverUserName takes that place.
TEST_F(UrlLogin, UpgradeIgnoresAClientSentFormerAccount) {
  users_->SetOtherAccount("acc-new", Account(81012));
  ScriptAdapter::Script s;  // names no former account
  s.result.UserName = "acc-new";
  s.result.UserFrom = 35;
  adapter_->Set(s);
  const std::size_t before = db_->ChangeRequests().size();
  auto text = Text("login.test/x",
                   "type=testkey&accountUpgrade=1&original_username=forged&"
                   "original_userfrom=testkey&coverUserName=cover");
  EXPECT_TRUE(text.starts_with("return {status=0,")) << text;
  auto reqs = db_->ChangeRequests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().oldUserName, "");
  EXPECT_EQ(reqs.back().oldUserFrom, 0);
  EXPECT_EQ(reqs.back().userFrom, 35);
}

TEST_F(UrlLogin, UpgradeRefusalsEndTheRequest) {
  users_->SetOtherAccount("acc-script", Account(81006));
  api::other::SetUpgradeWait(100ms);
  struct Case {
    std::string name;
    // In the rows below the values are the result, whether the server stays silent, and the length
    // at which its reply is cut.
    platformsim::ChangeAnswer script;
    bool proceeds;
    std::string err;
  };
  // Results 0 and 2 both let the login go on. Other outcomes end the request before the user
  // server is asked, so the count of logins must not change.
  const std::vector<Case> cases = {
      {"result 0", {0, false, 0}, true, ""},
      {"result 2", {2, false, 0}, true, ""},
      {"result 1", {1, false, 0}, false, "upgrade: 1"},
      {"130-byte reply", {0, false, 130}, false, "upgrade: unexpected EOF"},
      {"no reply", {0, true, 0}, false, "upgrade: timeout"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    db_->SetChangeAnswer(k.script);
    logging::Capture cap;
    const std::size_t before = users_->RequestsOf(platformsim::kLoginByOther).size();
    auto text = Text("login.test/x", "type=testkey&accountUpgrade=1");
    if (k.proceeds) {
      EXPECT_TRUE(text.starts_with("return {status=0,")) << text;
      EXPECT_EQ(users_->RequestsOf(platformsim::kLoginByOther).size(), before + 1);
    } else {
      EXPECT_EQ(text, kSystem);
      EXPECT_EQ(CountOf(cap, "\"" + k.err + "\""), 1u) << cap.Text();
      EXPECT_EQ(users_->RequestsOf(platformsim::kLoginByOther).size(), before);
    }
  }
}

// ---- Log lines.

TEST_F(UrlLogin, CredentialsNeverReachTheLog) {
  platformsim::OtherAccount a = Account(81007);
  users_->SetOtherAccount("acc-script", a);
  ScriptAdapter::Script s;
  s.result.UserName = "acc-script";
  // The client is meant to receive this value, and the check further down confirms it. Its absence
  // from the log therefore means it was held back there and not that it was lost earlier.
  s.result.OpenID = "MARK-OPENID";
  s.result.Custom = "MARK-CUSTOM";
  adapter_->Set(s);
  logging::Capture cap;
  auto text = Text("login.test/x",
                   "type=testkey&code=MARK-CODE&password=MARK-PASS&token=MARK-TOKEN&udid=dev-9");
  ASSERT_TRUE(text.starts_with("return {status=0,")) << text;
  EXPECT_NE(text.find("MARK-OPENID"), std::string::npos);
  const std::string all = cap.Text();
  for (const char* mark : {"MARK-CODE", "MARK-PASS", "MARK-TOKEN", "MARK-OPENID", "MARK-CUSTOM"}) {
    EXPECT_EQ(all.find(mark), std::string::npos) << mark << " in\n" << all;
  }
  // The field itself remains in the line with its value replaced by stars. The quotes appear with
  // a backslash because the reply text is logged inside a quoted value.
  EXPECT_NE(all.find("logindata=\\\"***\\\""), std::string::npos) << all;
  // The device code is no credential and stays readable in the log.
  EXPECT_NE(all.find("udid:[dev-9]"), std::string::npos) << all;
}


// ---- The same router behind the JSON route "/loginbyother".

// Latencies recorded under "loginbyother" so far.
long OtherLatencies() {
  (void)prom::InitWithHost("loginsvr", "", "test", true, [] { return std::string("h"); });
  const std::string text = prom::Exposition();
  long n = 0;
  std::size_t at = 0;
  // Adds up the sample lines whose labels name this method, so the sum covers whatever other
  // labels they are split by. The callers compare two sums, which makes earlier requests
  // irrelevant.
  while ((at = text.find("request_duration_count{", at)) != std::string::npos) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // Moved on before the method is checked, so that skipping a line cannot leave the loop at the
    // same place.
    at = end;
    if (line.find("method=\"loginbyother\"") == std::string::npos) continue;
    n += std::stol(line.substr(line.rfind(' ') + 1));
  }
  return n;
}

// The parts are joined without escaping, so callers must not pass quotes or backslashes.
std::string OtherBody(std::string_view uri, std::string_view value) {
  return R"({"appid":1001,"channelid":31,"uri":")" + std::string(uri) + R"(","value":")" +
         std::string(value) + R"("})";
}

TEST_F(UrlLogin, HttpRouteAnswersTheRoutersTextOnBothPorts) {
  auto HttpOther = [&](const std::string& b) {
    HttpClient c(loop_, listeners_->WSPort());
    return c.Post("/loginbyother", b);
  };
  platformsim::OtherAccount a = Account(81002);
  a.hallID = kHall;
  users_->SetOtherAccount("acc-script", a);
  // The same expectations are run against each HTTP port, with a latency count and a log capture
  // of its own.
  for (std::uint16_t port : HttpPorts()) {
    SCOPED_TRACE(port);
    HttpClient c(loop_, port);
    const long before = OtherLatencies();
    logging::Capture cap;
    // Sent as a GET with a body, while the refusal further down is a POST; the route takes both.
    // The scheme is cut off before the address is logged.
    auto r = c.Do("GET", "/loginbyother", OtherBody("https://login.test/x", "type=testkey"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with("return {status=0,code=\"")) << r.body;
    EXPECT_NE(r.body.find("id=81002,"), std::string::npos) << r.body;
    EXPECT_TRUE(testsupport::FormReader(r.body).Reply()) << r.body;
    EXPECT_EQ(CountOf(cap, "http other login request", "\"uri\":\"login.test/x\""), 1u);
    EXPECT_EQ(CountOf(cap, "http other login response"), 1u);
    // A refusal's own text, with the error logged and the latency kept all the same.
    EXPECT_EQ(c.Post("/loginbyother", OtherBody("login.test/x", "type=nosuch")).body, kSystem);
    EXPECT_EQ(CountOf(cap, "http other login failed", "nosuch isn't support"), 1u);
    // One for the success and one for the refusal.
    EXPECT_EQ(OtherLatencies(), before + 2);
    // The refused request did not get as far as the user server, so the last recorded login is the
    // successful one. Its reply channel must be gone once the answer is sent.
    const auto guid = users_->RequestsOf(platformsim::kLoginByOther).back().route.GUID;
    EXPECT_TRUE(Eventually([&] { return server::ReplyChannelCount(guid) == 0; }));
  }
  // Only the first of two schemes goes, so this host is "http:".
  logging::Capture cap;
  EXPECT_EQ(HttpOther(OtherBody("https://http://login.test/x", "type=testkey")).body,
            kFailed);
  EXPECT_EQ(CountOf(cap, "http other login request", "\"uri\":\"http://login.test/x\""), 1u);
  EXPECT_EQ(CountOf(cap, "http other login failed", "unknown uri"), 1u);

  // Filled at the end, as the limiter would also refuse the requests above.
  FilledLimiter core(rate::Limit("core"));
  EXPECT_EQ(HttpOther(OtherBody("login.test/x", "type=testkey")).body, kBusy);
}

TEST_F(UrlLogin, HttpRouteRefusalsBeforeTheRouter) {
  auto HttpOther = [&](const std::string& b) {
    HttpClient c(loop_, listeners_->WSPort());
    return c.Post("/loginbyother", b);
  };
  const long before = OtherLatencies();
  const int calls = adapter_->Calls();
  logging::Capture cap;
  // Nothing at all, an array, two fields of the wrong kind and a query with a broken escape. The
  // last one names a valid channel, so the unchanged call count shows that the query is rejected
  // as a whole.
  const std::string bodies[] = {"", "[]", R"({"uri":1})", R"({"key":-1})",
                                OtherBody("login.test/x", "a%zz=1&type=testkey")};
  for (const auto& b : bodies) EXPECT_EQ(HttpOther(b).body, kFailed) << b;
  EXPECT_EQ(HttpOther("null").body, kFailed);  // no keys: an empty address
  EXPECT_EQ(adapter_->Calls(), calls);
  EXPECT_EQ(OtherLatencies(), before + 1);  // only the null body reached the router
  // The badly escaped query is not logged (it may carry credentials).
  EXPECT_EQ(CountOf(cap, "a%zz"), 0u);

  api::http::SetFaultHookForTest([](std::string_view) { throw std::runtime_error("injected"); });
  // The hook applies to the whole server, so it has to be taken out even if a check below ends the
  // test early.
  struct Unhook {
    ~Unhook() { api::http::SetFaultHookForTest(nullptr); }
  } unhook;
  platformsim::OtherAccount a = Account(81003);
  a.hallID = kHall;
  users_->SetOtherAccount("acc-script", a);
  // The exception is turned into the general failure and logged, and the connection still gets its
  // answer.
  EXPECT_EQ(HttpOther(OtherBody("login.test/x", "type=testkey")).body, kFailed);
  EXPECT_EQ(CountOf(cap, "panic", "injected"), 1u);
  const auto guid = users_->RequestsOf(platformsim::kLoginByOther).back().route.GUID;
  EXPECT_TRUE(Eventually([&] { return server::ReplyChannelCount(guid) == 0; }));
  // The exception must not keep what the request had taken: the reply channel above and the slot
  // of the core limiter here. A slot kept would bring the server one step closer to answering that
  // it is busy.
  EXPECT_TRUE(Eventually([] { return rate::Limit("core").InUse() == 0; }));
}

TEST_F(UrlLogin, CaptchaSubRouteSendsOneCode) {
  testsupport::HttpFake gateway({.tls = true});
  gateway.Route("POST", "/rest",
                testsupport::HttpReply{.body = R"({"alibaba_aliqin_fc_sms_num_send_response":)"
                                               R"({"result":{"success":true}}})"});
  const std::string ca = httpclient::TLSCAFile();
  httpclient::SetTLSCAFile(testsupport::TestCA::Shared().caFile());
  // Copied before the SMS options are set, and installed again at the end together with the old
  // authority file.
  const configs::EnvOpt saved = configs::Get();
  configs::EnvOpt o = saved;
  o.SMSOpt = configs::EntitySMS{.Expire = 300s, .Interval = 60s, .DailyLimit = 5};
  o.AlidayuOpt = configs::EntityAlidayu{.Key = "k",
                                        .Secret = "MARK-SECRET",
                                        .Product = "p",
                                        .Template = "SMS_1",
                                        .Sign = "s",
                                        .Endpoint = gateway.BaseUrl() + "/rest"};
  ASSERT_TRUE(configs::Install(o));
  // A fixed code makes it possible to look for it in the gateway's request and in the log.
  api::other::SetCodeSourceForTest([]() -> runtime::Result<std::uint32_t> { return 4242; });

  logging::Capture cap;
  EXPECT_EQ(Text("other.test/captcha", "phone=13712345678"),
            "return {status=0,msg=\"done\",data={code=\"\",interval=60,surplus=60}}");
  // Comes within the interval of 60 s after the first, so it is refused with status 301 and sends
  // nothing; the gateway's count stays at 1. The extra path part before "captcha" leads to the
  // same route.
  const std::string again = Text("other.test/a/captcha", "phone=13712345678");
  EXPECT_TRUE(again.starts_with("return {status=301,msg=\"请不要重复发送\",data={interval=60,"))
      << again;
  ASSERT_EQ(gateway.RequestCount(), 1u);
  // The code goes to the gateway alone. The first answer above carries an empty code field, so the
  // client does not learn it from there.
  EXPECT_NE(gateway.Requests()[0].body.find("4242"), std::string::npos);
  const std::string all = cap.Text();
  // The code as any log line would quote it (the bare digits could be part of a GUID).
  for (const char* mark : {"MARK-SECRET", "\"4242\"", "\\\"4242\\\"", ":4242"}) {
    EXPECT_EQ(all.find(mark), std::string::npos) << mark << " in\n" << all;
  }
  EXPECT_EQ(CountOf(cap, "other login failed", "\"captcha: repeat\""), 1u) << all;

  api::other::SetCodeSourceForTest(nullptr);
  httpclient::SetTLSCAFile(ca);
  ASSERT_TRUE(configs::Install(saved));
  // Removes what was stored for this number, so a later request for it does not run into the
  // interval or the daily limit.
  RedisCmd({"DEL", api::other::SMSDataKey("13712345678")});
}

}  // namespace
}  // namespace logintest
