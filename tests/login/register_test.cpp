// Account registration end to end: message 22 (and the JSON route "/loginbyother") to the
// "register" sub-route, the per-address limit on a real Redis, the SMS codes of a phone
// registration, a "vodidavi" number proved by a stand-in adapter, route 20503 to the
// simulated database server and its reply 20504, and the user-event record.
#include <ctime>
#include <mutex>
#include <thread>

#include "api/other/registration.h"
#include "api/other/sms.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "internal/center/context.h"
#include "internal/env/ipblocker.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/server/reply_channel.h"
#include "tests/login/fixture.h"
#include "tests/login/record_sink.h"
#include "tests/platform/dbserver.h"

namespace logintest {
namespace {

using namespace std::chrono_literals;

// Replies are compared as whole texts, so the status and the number that ends some messages count
// as much as the wording. kFailed and kSystem carry the same sentence and differ only in 7 and
// 120, which is how a test tells one kind of refusal from the other.
const std::string kOK = "return {status=0,msg=\"注册成功\"}";
const std::string kFailed = "return {status=7,msg=\"系统错误，请稍后重试7\"}";
const std::string kSystem = "return {status=120,msg=\"系统错误，请稍后重试120\"}";
const std::string kNotPhone = "return {status=1,msg=\"手机号码格式错误1\"}";
const std::string kPhoneName = "return {status=119,msg=\"不允许使用手机号码作为用户名\"}";
// This text, kWrong and kUsed share status 100, so the message alone shows whether a code was too
// old, did not match or was already spent.
const std::string kExpired = "return {status=100,msg=\"短信验证码已过期，请重新获取\"}";
const std::string kWrong = "return {status=100,msg=\"短信验证码错误，请重新输入\"}";
const std::string kUsed = "return {status=100,msg=\"短信验证码已被使用，请重新获取\"}";
// Must agree with "brand: 9" in the text that SetUpTestSuite loads. It is the channel id expected
// in bytes 22 and 23 of the record when the request carries no userfromid.
constexpr std::uint16_t kBrandUserFrom = 9;
constexpr std::uint32_t kLoopback = 0x7F000001;

// The "vodidavi" adapter as the test scripts it: the number it proves, or a refusal.
class NumberProver : public thirdparty::Thirdpartyer {
 public:
  runtime::Status Config(const std::string&) override { return runtime::Ok(); }
  // Counts the call before looking at anything, so refused calls show up in Calls() too. A request
  // with neither token nor openid is refused first, even when a number is scripted; after that an
  // empty scripted number means refusal, and otherwise the number is returned as the user name.
  boost::asio::awaitable<thirdparty::VerifyResult> Verify(thirdparty::Params& p) override {
    std::string number;
    {
      // The test's thread writes number_ through Prove while the server runs Verify, so the number
      // is copied under the lock. The block ends the lock before the coroutine returns.
      std::lock_guard lock(mu_);
      ++calls_;
      number = number_;
    }
    if (p.Get("access_token").empty() && p.Get("openid").empty()) {
      co_return thirdparty::Failed("either openid or access_token neeed to be provided");
    }
    if (number.empty()) co_return thirdparty::Failed("scripted refusal");
    thirdparty::Result r;
    r.UserName = number;
    co_return r;
  }
  // Scripts the next answers; an empty number makes Verify refuse. The call counter starts again
  // from zero, so Calls() speaks of the time since the last Prove.
  void Prove(std::string number) {
    std::lock_guard lock(mu_);
    number_ = std::move(number);
    calls_ = 0;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::string number_;
  int calls_ = 0;
};

// The Lua text of message 23; "" when the connection ended.
std::string ReadText(Client& c) {
  // The text lies between a 12-byte head and one closing byte. A body of 13 bytes therefore gives
  // an empty text, and a shorter one returns early because begin + 12 would pass end - 1. Callers
  // see "" for a lost connection as well as for a short body.
  auto m = c.Recv();
  if (!m) return {};
  EXPECT_EQ(m->GetMessageID(), 23);
  const auto& b = m->GetBody();
  if (b.size() < 13) return {};
  return std::string(b.begin() + 12, b.end() - 1);
}

// Writes the low `n` bytes of `v`, least significant first: Le(0x4005, 2) gives 05 40. `n` must
// not exceed 8, since a shift by 64 bits or more is undefined.
std::string Le(std::uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A zero-padded field of `n` bytes.
std::string Field(std::string_view text, std::size_t n) {
  // Longer text is cut and shorter text padded, so the result has exactly `n` bytes and the fields
  // after it keep their offsets. Field("dev-1", 42) is 5 characters and 37 zero bytes.
  std::string s(text.substr(0, n));
  s.resize(n, '\0');
  return s;
}

// The MD5 of the upper-case hex MD5 of "SECRET12".
const std::string kSecret12Digest(
    "\xf0\xeb\xde\x3a\x2e\x25\x1c\x5e\x74\x9f\x1f\x00\x86\x5a\xca\x7e", 16);

// Runs each registration test against one server shared by the suite. base_ is the configuration
// that tests copy, change and install; SetUp and TearDown put it back, so a test may leave its own
// version in place.
class Registration : public LoginServer {
 protected:
  static void SetUpTestSuite() {
    LoginServer::SetUpTestSuite();
    // "brand" supplies the channel id when a request has no userfromid, and the range 900-910
    // bounds the ids a "vodidavi" request may name. The 30 given for "vodidavi" itself does not
    // turn up in a registration record: without userfromid the tests expect 9.
    ASSERT_TRUE(configs::InitThirdPartyText(
        "userfrom:\n  brand: 9\n  vodidavi: 30\nuserfromid:\n  vodidavi: \"900-910\"\n",
        "test.yaml"));
    prover_ = std::make_shared<NumberProver>();
    thirdparty::Set("vodidavi", prover_);
    env::InitUserRegistrationsIPBlocker();
    // Taken after LoginServer has set up its configuration, so base_ keeps those settings and adds
    // the SMS and gift sections on top.
    base_ = configs::Get();
    base_.SMSOpt = configs::EntitySMS{.Expire = 300s, .Interval = 60s, .DailyLimit = 5};
    configs::EntityRegGive give;
    // One gift with the pair 8 and 3. It comes back in the trailer as 8 in four bytes and 3 in
    // eight, 12 bytes in total, which is why several checks below skip 3 + 12 = 15 bytes.
    give.Ext = {{8, 3}};
    base_.RegGive = give;
    ASSERT_TRUE(configs::Install(base_));
  }
  // Undoes what an earlier test may have changed: configuration, scripted database answer, hook,
  // wait time and proved number. Deleting "regusers" sets the count per address back to nothing,
  // as all the tests come from the same loopback address.
  void SetUp() override {
    LoginServer::SetUp();
    ASSERT_TRUE(configs::Install(base_));
    db_->SetRegisterAnswer({.result = 0, .userID = 70001, .userFrom = kBrandUserFrom});
    db_->OnRegistered(nullptr);
    api::other::SetRegisterWait(10s);
    prover_->Prove("");
    RedisCmd({"DEL", "regusers"});
  }
  void TearDown() override {
    (void)configs::Install(base_);
    LoginServer::TearDown();
  }

  // Opens a connection and passes the version check as application 1001, channel 31. The
  // registration records later carry these two numbers, although the query does not name them.
  std::unique_ptr<Client> Checked() {
    auto c = Tcp(loop_, listeners_->TCPPort());
    EXPECT_EQ(c->CheckVersion(1001, 31).Result, 0);
    return c;
  }
  // One "register" request over message 22 on a fresh connection.
  std::string Register(std::string_view query) {
    // A new connection for each call means that one reply is read from one connection, and no
    // leftover message of an earlier request can be taken for it.
    auto c = Checked();
    c->Send(22, WebPost(42, "acc.test/register", query));
    return ReadText(*c);
  }
  // A running total kept by the simulated database server for the suite, so tests take it before a
  // step and compare the difference, not the absolute value.
  static std::size_t Sent() { return db_->RegisterRequests().size(); }
  // LPUSH puts the entry at the head of the list, so the code stored last is the newest. `age`
  // moves its time stamp into the past: with Expire at 300 seconds, an age of 301 is just too old.
  static void Code(const std::string& phone, const std::string& code, std::int64_t age) {
    RedisCmd({"LPUSH", api::other::SMSDataKey(phone),
              api::other::EncodeSMS({code, std::time(nullptr) - age})});
  }
  // Removes the stored codes, the hash that marks used ones and the count of wrong tries. If one
  // of the three stayed, a repeated run against the same Redis would start with a spent code or
  // with tries already used up.
  static void Forget(const std::string& phone) {
    RedisCmd({"DEL", api::other::SMSDataKey(phone), api::other::SMSStatKey(phone),
              "sms:wrong:" + phone});
  }

  static std::shared_ptr<NumberProver> prover_;
  static configs::EnvOpt base_;
};

std::shared_ptr<NumberProver> Registration::prover_;
configs::EnvOpt Registration::base_;

// ---- User-name registration.

TEST_F(Registration, UserNameAccountIsCreatedWithTheExactRecord) {
  RecordSink sink;
  logging::Capture cap;
  const std::size_t before = Sent();
  auto c = Checked();
  c->Send(22, WebPost(7, "acc.test/register",
                      "type=username&username=alice&password=Secret12&udid=dev-1&nickname=Bob"
                      "&city=hz&min_from=src&captcha=MARK-CODE"));
  EXPECT_EQ(ReadText(*c), kOK) << cap.Text();
  ASSERT_EQ(Sent(), before + 1);
  const auto req = db_->RegisterRequests().back();
  EXPECT_EQ(req.route.GUID, c->guid);
  EXPECT_EQ(req.route.ServerType, 1);
  EXPECT_EQ(req.route.ToServer, 0);
  std::string nick;
  // Two bytes per character, low byte first, and in lower case although the request sent "Bob".
  // The braces matter: they build a string of two characters, where std::string(ch, '\0') would
  // mean `ch` zero bytes.
  for (char ch : std::string("bob")) nick += std::string{ch, '\0'};
  // The fixed part is 477 bytes. Other tests read it by offset: channel id at 22, gift flag at 24,
  // nickname at 26, user name at 98, password digest at 226, device code at 370. A change in one
  // width here moves all the offsets behind it.
  const std::string record = Le(0, 8) + Le(0, 4) + Le(1001, 4) + Le(31, 4) +
                             Le(0x4005, 2) +  // the brand's client 5 OR the client's 0x4004
                             Le(kBrandUserFrom, 2) + Le(1, 2) + Field(nick, 72) +
                             Field("alice", 128) + kSecret12Digest + Field("", 128) +
                             Field("dev-1", 42) + Field("", 64) + std::string(1, '\0');
  // The length 13 is given because the text has zero bytes inside: 1 + 8 + 1 + 2 + 1. Without it
  // the string would end at its first character and be empty.
  const std::string trailer = std::string(3, '\0') + Le(8, 4) + Le(3, 8) +
                              std::string("\0username\0hz\0", 13);
  EXPECT_EQ(std::string(req.body.begin(), req.body.end()), record + trailer);

  // The event-2 record with the account's id; no phone number for this type.
  ASSERT_TRUE(Eventually([&] { return sink.Values().size() == 1; }));
  // The wait above is an ASSERT, so this index is reached only with one record present. The record
  // can arrive after the client's reply, hence the wait.
  const std::string ev = sink.Values()[0];
  EXPECT_NE(ev.find("\"userid\":70001,\"username\":\"alice\""), std::string::npos) << ev;
  EXPECT_NE(ev.find("\"source\":\"src\""), std::string::npos) << ev;
  EXPECT_EQ(ev.find("phonenumber"), std::string::npos) << ev;
  EXPECT_TRUE(ev.ends_with("\"event\":2}")) << ev;
  EXPECT_EQ(CountOf(cap, "register reply", "\"userID\":70001"), 1u) << cap.Text();
  EXPECT_EQ(CountOf(cap, "userFromIdStr=, userfrom=username, reqMsg={Version:0"), 1u)
      << cap.Text();
  // Neither the password nor the code reach a log line.
  EXPECT_EQ(cap.Text().find("Secret12"), std::string::npos);
  EXPECT_EQ(cap.Text().find("MARK-CODE"), std::string::npos);
}

TEST_F(Registration, RepliesOfTheDatabaseServer) {
  // The silent answer below runs into this limit; with the 10 seconds from SetUp that one case
  // would hold up the suite.
  api::other::SetRegisterWait(300ms);
  struct Case {
    platformsim::RegisterAnswer answer;
    std::string text, err;
  };
  // The two cut answers stand on either side of the smallest readable reply: 200 bytes still
  // succeed, while 134, one byte short of 135, is a bad message although its result is 0. Unknown
  // results, bad messages and timeouts share kSystem, so the log line has to tell them apart.
  const std::vector<Case> cases = {
      {{.result = 0, .userID = 70002, .cutAt = 200}, kOK, ""},  // read from its first 135 bytes
      {{.result = 1}, "return {status=100,msg=\"用户名已存在\"}", "register: username exist"},
      {{.result = 2}, "return {status=100,msg=\"昵称不合法\"}", "register: nickname exist"},
      {{.result = 3}, "return {status=100,msg=\"推荐人不存在\"}", "register: spreader not exist"},
      {{.result = 254}, "return {status=-2,msg=\"您已注册多个id, 已停止您的注册功能\"}",
       "register: two many accounts for the same device"},
      {{.result = 9}, kSystem, "register: unknown"},
      {{.result = 0, .cutAt = 134}, kSystem, "register: bad message"},
      {{.result = 0, .silent = true}, kSystem, "register: timeout"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text + " " + k.err);
    db_->SetRegisterAnswer(k.answer);
    logging::Capture cap;
    const std::size_t before = Sent();
    EXPECT_EQ(Register("type=username&username=bob" + std::to_string(n++) +
                       "&password=p&udid=d&captcha=MARK-CODE"),
              k.text);
    // The request goes out in every case, also when the answer is cut or never comes; the failure
    // arises on the way back.
    EXPECT_EQ(Sent(), before + 1);
    if (!k.err.empty()) {
      EXPECT_EQ(CountOf(cap, "other login failed", "\"" + k.err + "\""), 1u) << cap.Text();
    }
    if (k.err == "register: bad message") {
      EXPECT_EQ(CountOf(cap, "register faild, tpParams.RawParams=map[", "captcha:[***]"), 1u)
          << cap.Text();
    }
    EXPECT_EQ(cap.Text().find("MARK-CODE"), std::string::npos);
  }

  // The parent link gone: the send failure's text, nothing waits.
  auto parent = center::GetParentSocket();
  // The link is put back right after the request and before the checks, since later tests register
  // through the same context.
  center::Context().SetParentSocket(nullptr);
  logging::Capture cap;
  const std::string text = Register("type=username&username=bobx&password=p&udid=d");
  center::Context().SetParentSocket(parent);
  EXPECT_EQ(text, "return {status=100,msg=\"系统错误，请稍后重试100\"}");
  EXPECT_EQ(CountOf(cap, "register: send to parent: parent link is not connected"), 1u)
      << cap.Text();
}

TEST_F(Registration, GiftsByBrandAndApplication) {
  struct Case {
    std::int64_t brand;
    std::string type, disabled;
    bool gifts;
  };
  // Brand 2 gives gifts and brand 3 does not, unless the type came with a leading space. A Disable
  // entry is the application and channel joined by "_", so "1001_31" hits the connection Checked()
  // opens and "1001_32" does not.
  const Case cases[] = {
      {2, "username", "", true},
      {3, "username", "", false},
      {3, "%20username", "", true},  // the type as sent decides, not the trimmed one
      {2, "username", "1001_31", false},
      {2, "username", "1001_32", true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type + " " + std::to_string(k.brand) + " " + k.disabled);
    // Works on a copy, so a Disable entry from one case does not reach the next.
    auto o = base_;
    o.Brand.ID = k.brand;
    if (!k.disabled.empty()) o.RegGive->Disable = {k.disabled};
    ASSERT_TRUE(configs::Install(o));
    EXPECT_EQ(Register("type=" + k.type + "&username=gift" + std::to_string(n++) +
                       "&password=p&udid=d"),
              kOK);
    const auto req = db_->RegisterRequests().back();
    // Guards the iterator arithmetic below, which would run past the end of a shorter body.
    ASSERT_GE(req.body.size(), 477u);
    EXPECT_EQ(std::string(req.body.begin() + 24, req.body.begin() + 26), Le(k.gifts ? 1 : 0, 2));
    // Without gifts the 12 gift bytes are absent, not zeroed: the trailer is 14 bytes instead of
    // 26. It says "username" also for "%20username", so the trimmed type is sent even though the
    // untrimmed one decides about gifts.
    EXPECT_EQ(std::string(req.trailer.begin(), req.trailer.end()),
              std::string(3, '\0') + (k.gifts ? Le(8, 4) + Le(3, 8) : "") +
                  std::string("\0username\0\0", 11));
  }
}

// ---- Refusals before anything is sent.

TEST_F(Registration, TypeRulesAndBuilderRefusals) {
  struct Case {
    std::string query, text, err;
  };
  // 11 digits and 190 letters make 201 characters, more than the 128-byte name field holds. The
  // digits stand at the front and so survive the cut.
  const std::string nameOf13 = "13912345678" + std::string(190, 'x');  // fills the 128 bytes
  const std::vector<Case> cases = {
      {"username=alice&password=p&udid=d", kSystem, "register: NewMsgRouteRegisterAccount"},
      {"type=username&username=alice&udid=d", "return {status=119,msg=\"密码不能为空\"}",
       "register: NewMsgRouteRegisterAccount"},
      {"type=username&username=13912345678&password=p&udid=d", kPhoneName,
       "register: can't use phone number as username"},
      {"type=username&username=16212345678&password=p&udid=d", kPhoneName,
       "register: can't use phone number as username"},
      // A full name field is read whole, so the number in it is seen.
      {"type=username&username=" + nameOf13 + "&password=p&udid=d", kPhoneName,
       "register: can't use phone number as username"},
      {"type=phone&username=alice&password=p&udid=d", kNotPhone, "register: bad phone number"},
      {"type=Phone&username=alice&password=p&udid=d", kNotPhone, "register: bad phone number"},
      {"type=vodidavi&username=alice&password=p&udid=d&access_token=t", kNotPhone,
       "register: bad phone number"},
      // Any other type is a phone registration: no code stored today.
      {"type=mobile&username=13912345678&password=p&udid=d&captcha=1234", kSystem,
       "register: verifySMS username=13912345678, captcha=***, err=GetCode "
       "redisDataKey=sms:data:13912345678"},
      {"type=Phone&username=16212345678&password=p&udid=d&captcha=1234", kSystem,
       "register: verifySMS username=16212345678, captcha=***, err=GetCode"},
  };
  const std::size_t before = Sent();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    logging::Capture cap;
    EXPECT_EQ(Register(k.query), k.text);
    EXPECT_EQ(CountOf(cap, "other login failed", k.err), 1u) << cap.Text();
  }
  EXPECT_EQ(Sent(), before);
  // The "vodidavi" case above brings an access token, yet the adapter is not asked: a name that is
  // no phone number is refused first.
  EXPECT_EQ(prover_->Calls(), 0);

  // Without an `sms` section a phone registration fails at once.
  auto o = base_;
  o.SMSOpt.reset();
  ASSERT_TRUE(configs::Install(o));
  logging::Capture cap;
  EXPECT_EQ(Register("type=phone&username=13912345678&password=p&udid=d&captcha=1"), kFailed);
  EXPECT_EQ(CountOf(cap, "other login failed", "err=sms is not configured"), 1u) << cap.Text();
  EXPECT_EQ(Sent(), before);
}

TEST_F(Registration, PerAddressLimitCountsEveryAdmittedRequest) {
  const std::string hc = "return {status=10000,code=\"EU_IP_RESTRICTION_HC\",msg=\"注册限制\"}";
  const std::string day = "return {status=10000,code=\"EU_IP_RESTRICTION_DAY\",msg=\"注册限制\"}";
  auto o = base_;
  // The block entry holds the Unix time at which it ends. One hour ahead refuses the request by
  // itself, before the daily count is touched.
  o.RegBlockIPs.BlockedUntil = {{kLoopback, std::time(nullptr) + 3600}};
  ASSERT_TRUE(configs::Install(o));
  const std::size_t before = Sent();
  EXPECT_EQ(Register("type=username&username=lim0&password=p&udid=d"), hc);
  EXPECT_EQ(RedisCmd({"EXISTS", "regusers"}), ":0\r\n");  // the daily limit is off

  // An end time one second ago no longer blocks, so from here on the daily limit of 3 decides.
  // lim1, lim2 and the phone request use up the three places, though only lim2 is sent on; lim3 is
  // the fourth and is refused.
  o.RegBlockIPs.BlockedUntil = {{kLoopback, std::time(nullptr) - 1}};
  o.RegBlockIPs.MaxRegCountPerIPDay = 3;
  ASSERT_TRUE(configs::Install(o));
  // A request the builder refuses still counts.
  EXPECT_EQ(Register("type=username&username=lim1&udid=d"),
            "return {status=119,msg=\"密码不能为空\"}");
  // The raw Redis reply: a bulk string of length 1 that holds "1".
  EXPECT_EQ(RedisCmd({"HGET", "regusers", std::to_string(kLoopback)}), "$1\r\n1\r\n");
  EXPECT_EQ(Register("type=username&username=lim2&password=p&udid=d"), kOK);
  EXPECT_EQ(Register("type=phone&username=alice&password=p&udid=d"), kNotPhone);
  logging::Capture cap;
  EXPECT_EQ(Register("type=username&username=lim3&password=p&udid=d"), day);
  EXPECT_EQ(CountOf(cap, "other login failed", "\"register: EU_IP_RESTRICTION_DAY\""), 1u);
  EXPECT_EQ(Sent(), before + 1);

  // A count the store cannot read: the server error, nothing sent.
  RedisCmd({"HSET", "regusers", std::to_string(kLoopback), "x"});
  // Only the start of the text is compared, up to the error code.
  EXPECT_TRUE(Register("type=username&username=lim4&password=p&udid=d")
                  .starts_with("return {status=20000,code=\"ES_IP_RESTRICTION\","));
  EXPECT_EQ(Sent(), before + 1);
}

// ---- Phone registration with an SMS code.

TEST_F(Registration, PhoneRegistrationSpendsTheNewestCode) {
  RecordSink sink;
  const std::string phone = "13712340000";
  auto reg = [&](const std::string& code) {
    return Register("type=phone&username=" + phone + "&password=p&udid=d&captcha=" + code);
  };
  struct Step {
    std::string note, code;
    std::int64_t age;  // of a code stored before the step; < 0: none
    std::string send, want;
  };
  // The steps build on each other and must keep their order. Age is judged before the digits, so
  // "9999" against the old code says expired, not wrong. After "4321" is stored, "1235" counts as
  // wrong although it is still fresh, because the newest code alone is compared. The two wrong
  // tries on the way stay below the five that would spend the code.
  const std::vector<Step> steps = {
      {"no code today", "", -1, "1234", kSystem},
      {"expired, even when wrong", "1234", 301, "9999", kExpired},
      {"wrong", "1235", 0, "9999", kWrong},
      {"the older of two", "4321", 0, "1235", kWrong},
      {"the newest", "", -1, "4321", kOK},
      {"again", "", -1, "4321", kUsed},
  };
  Forget(phone);
  const std::size_t before = Sent();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.note);
    if (s.age >= 0) Code(phone, s.code, s.age);
    EXPECT_EQ(reg(s.send), s.want);
  }
  // A spent code is a field of the stat hash, named by the code itself; the last step was refused
  // as used for this reason.
  EXPECT_EQ(RedisCmd({"HEXISTS", api::other::SMSStatKey(phone), "4321"}), ":1\r\n");
  ASSERT_EQ(Sent(), before + 1);
  const auto req = db_->RegisterRequests().back();
  EXPECT_EQ(req.name, phone);
  // Skips 3 zero bytes and the 12 gift bytes, and compares the type and the two empty ends: 1 + 5
  // + 1 + 1 = 8 bytes.
  EXPECT_EQ(std::string(req.trailer.begin() + 15, req.trailer.end()),
            std::string("\0phone\0\0", 8));
  // The phone registration's record carries the number.
  ASSERT_TRUE(Eventually([&] { return sink.Values().size() == 1; }));
  EXPECT_NE(sink.Values()[0].find("\"phonenumber\":\"" + phone + "\""), std::string::npos)
      << sink.Values()[0];

  // Five wrong tries spend the code: the right one is then refused as used.
  Forget(phone);
  Code(phone, "2468", 0);
  // The fifth wrong try still answers "wrong"; the effect shows at the next request, where even
  // the stored code is refused.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reg("0000"), kWrong);
  EXPECT_EQ(reg("2468"), kUsed);
  EXPECT_EQ(Sent(), before + 1);
  Forget(phone);
}

TEST_F(Registration, TwoRegistrationsCannotShareOneCode) {
  const std::string phone = "13712340001";
  Forget(phone);
  Code(phone, "5555", 0);
  const std::size_t before = Sent();
  std::vector<std::unique_ptr<Client>> clients;
  // All eight connections pass the version check before the first request is sent, so the requests
  // follow closely on one another and compete for the code.
  for (int i = 0; i < 8; ++i) clients.push_back(Checked());
  for (auto& c : clients) {
    c->Send(22, WebPost(1, "acc.test/register",
                        "type=phone&username=" + phone + "&password=p&udid=d&captcha=5555"));
  }
  // One success and seven "used" replies account for all eight, so no request was lost or failed
  // for another reason.
  int ok = 0, used = 0;
  for (auto& c : clients) {
    const std::string t = ReadText(*c);
    ok += t == kOK;
    used += t == kUsed;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(used, 7);
  EXPECT_EQ(Sent(), before + 1);
  Forget(phone);
}

// ---- "vodidavi": the number proved by its adapter.

TEST_F(Registration, VodidaviNumberMustBeProved) {
  struct Case {
    std::string proved, extra, text, err;
    std::uint16_t userFrom;  // of the record sent; 0: nothing sent
  };
  const std::string number = "13812345678";
  // Spaces around the id are dropped and both 900 and 905 lie in the range. 12 and -900 are read
  // as numbers and then found missing, so their log text ends in "non-existent". "9a" and the
  // twenty nines, more than 64 bits can hold, are no usable number and their text stops after the
  // value.
  const std::vector<Case> cases = {
      {number, "&userfromid=905", kOK, "", 905},
      {number, "&userfromid=%20900%20", kOK, "", 900},
      {number, "", kOK, "", kBrandUserFrom},
      {number, "&userfromid=12", kFailed, "register: err: userFromId=12 non-existent", 0},
      {number, "&userfromid=-900", kFailed, "register: err: userFromId=-900 non-existent", 0},
      {number, "&userfromid=9a", kFailed, "register: err: userFromId=9a\"", 0},
      {number, "&userfromid=99999999999999999999", kFailed,
       "register: err: userFromId=99999999999999999999\"", 0},
      {"", "&userfromid=905", kFailed, "register: vodidavi: number not proved: scripted refusal",
       0},
      {"13812345679", "", kFailed, "register: vodidavi: number differs", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.proved + k.extra);
    prover_->Prove(k.proved);
    logging::Capture cap;
    const std::size_t before = Sent();
    // No SMS code is stored or asked for this type.
    EXPECT_EQ(Register("type=vodidavi&username=" + number + "&password=p&udid=d&access_token=MARK-TOKEN" +
                       k.extra),
              k.text);
    if (!k.err.empty()) {
      EXPECT_EQ(CountOf(cap, "other login failed", k.err), 1u) << cap.Text();
    }
    EXPECT_EQ(cap.Text().find("MARK-TOKEN"), std::string::npos);
    // Has to hold before back() is read; otherwise the record of an earlier case would be checked.
    ASSERT_EQ(Sent(), before + (k.userFrom ? 1 : 0));
    if (!k.userFrom) continue;
    const auto req = db_->RegisterRequests().back();
    // Bytes 22 and 23 are the channel id: the requested one when there is a valid userfromid, else
    // the brand's 9.
    EXPECT_EQ(std::string(req.body.begin() + 22, req.body.begin() + 24), Le(k.userFrom, 2));
    EXPECT_EQ(std::string(req.trailer.begin() + 15, req.trailer.end()),
              std::string("\0vodidavi\0\0", 11));
  }
  // Without a token or a sealed number the adapter cannot prove it.
  prover_->Prove(number);
  logging::Capture cap;
  const std::size_t before = Sent();
  EXPECT_EQ(Register("type=vodidavi&username=" + number + "&password=p&udid=d"), kFailed);
  EXPECT_EQ(CountOf(cap, "other login failed", "vodidavi: number not proved: either openid"), 1u);
  EXPECT_EQ(Sent(), before);
}

// ---- The wait, the HTTP road and hostile input.

TEST_F(Registration, ClientLeavingDoesNotEndTheWait) {
  api::other::SetRegisterWait(500ms);
  db_->SetRegisterAnswer({.result = 0, .silent = true});
  logging::Capture cap;
  const std::size_t before = Sent();
  auto c = Checked();
  const auto guid = c->guid;
  c->Send(22, WebPost(1, "acc.test/register", "type=username&username=gone&password=p&udid=d"));
  // Waits until the request is with the database server, so that Close() falls into the wait for
  // its reply and not before it.
  ASSERT_TRUE(Eventually([&] { return Sent() == before + 1; }));
  c->Close();
  // Not "canceled by peer": the exchange runs to its time limit, then lets go of everything.
  ASSERT_TRUE(Eventually([&] {
    return CountOf(cap, "other login failed", "\"register: timeout\"") == 1;
  })) << cap.Text();
  EXPECT_EQ(CountOf(cap, "canceled by peer"), 0u);
  // The reply channel is registered under the connection's GUID. It must go, and the "core"
  // limiter must give back its place, or abandoned registrations would use up both over time.
  EXPECT_TRUE(Eventually([&] { return server::ReplyChannelCount(guid) == 0; }));
  EXPECT_TRUE(Eventually([] { return rate::Limit("core").InUse() == 0; }));
  // The server still answers.
  db_->SetRegisterAnswer({.result = 0, .userID = 70003});
  EXPECT_EQ(Register("type=username&username=after&password=p&udid=d"), kOK);
}

TEST_F(Registration, HttpRouteRegistersOnBothPorts) {
  int n = 0;
  for (std::uint16_t port : HttpPorts()) {
    SCOPED_TRACE(port);
    HttpClient c(loop_, port);
    const std::size_t before = Sent();
    const std::string name = "web" + std::to_string(n++);
    auto r = c.Post("/loginbyother",
                    R"({"appid":1001,"channelid":31,"uri":"https://acc.test/register",)"
                    R"("value":"type=username&username=)" +
                        name + R"(&password=Secret12&udid=dev-1"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOK);
    ASSERT_EQ(Sent(), before + 1);
    const auto req = db_->RegisterRequests().back();
    EXPECT_EQ(req.name, name);
    // The 16 digest bytes at offset 226, the same for this route as for message 22.
    EXPECT_EQ(std::string(req.body.begin() + 226, req.body.begin() + 242), kSecret12Digest);
    // An HTTP client has no GUID of its own to ask for, so the one in the routed request is used.
    EXPECT_TRUE(Eventually([&] { return server::ReplyChannelCount(req.route.GUID) == 0; }));
    // A query that is not a text is refused before the router.
    EXPECT_EQ(c.Post("/loginbyother", R"({"uri":"acc.test/register","value":5})").body, kFailed);
    EXPECT_EQ(Sent(), before + 1);
  }
}

TEST_F(Registration, HostileValuesAreCutNotTrusted) {
  struct Case {
    std::string query, text;
    std::string name, devCode;  // of the record sent; "" for nothing sent
  };
  const std::string big(20000, 'n');
  // %00 becomes a real zero byte when the query is decoded. "al%00ice" is thus registered as "al",
  // while "%00p" leaves an empty password and is refused like a missing one. Of 50 device
  // characters 42 are kept, and of 20000 name characters 128.
  const std::vector<Case> cases = {
      // Values end at their first zero byte.
      {"type=username&username=al%00ice&password=p&udid=d%00e", kOK, "al", "d"},
      {"type=username&username=zed&password=%00p&udid=d", "return {status=119,msg=\"密码不能为空\"}",
       "", ""},
      {"type=username&username=%00&password=p&udid=d", "return {status=119,msg=\"用户名不能为空\"}",
       "", ""},
      // Oversized values are cut to their fields.
      {"type=username&username=" + big + "&password=p&udid=" + std::string(50, 'u') +
           "&nickname=" + big,
       kOK, std::string(128, 'n'), std::string(42, 'u')},
      // The first of repeated values counts.
      {"type=username&type=phone&username=dup&username=13912345678&password=p&udid=d", kOK,
       "dup", "d"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query.substr(0, 80));
    const std::size_t before = Sent();
    EXPECT_EQ(Register(k.query), k.text);
    ASSERT_EQ(Sent(), before + (k.name.empty() ? 0 : 1));
    if (k.name.empty()) continue;
    const auto req = db_->RegisterRequests().back();
    // 477 fixed bytes, 3 zero bytes, 12 for the gift, then 1 + 9 + 1 for the type "username" and
    // its empty neighbours: 503 in total, whatever the length of the input.
    ASSERT_EQ(req.body.size(), 477u + 3 + 12 + 1 + 9 + 1);
    EXPECT_EQ(std::string(req.body.begin() + 98, req.body.begin() + 226), Field(k.name, 128));
    EXPECT_EQ(std::string(req.body.begin() + 370, req.body.begin() + 412), Field(k.devCode, 42));
  }
}

}  // namespace
}  // namespace logintest
