// SMS codes against a real business Redis, with both providers as loopback HTTPS fakes whose
// signatures the test recomputes with OpenSSL directly.
#include "api/other/sms.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <map>

#include "api/captcha/captcha.h"
#include "configs/configs.h"
#include "internal/env/env.h"
#include "internal/env/redis/await.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"
#include "internal/thirdparty/testkit/digests.h"
#include "internal/thirdparty/testkit/minigame.h"
#include "tests/support/http_fake.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_ca.h"

namespace api::other {
namespace {

using namespace std::chrono_literals;
using env::redis::Await;
using testsupport::HttpFake;
using testsupport::HttpReply;
using testsupport::HttpRequest;
namespace tk = thirdparty::testkit;

// Both secrets hold the word MARKER so that SendFailuresStoreNothing can search error texts and
// captured logs for it and show that neither secret leaked.
constexpr char kGatewaySecret[] = "MARKER-gateway-secret";
constexpr char kCloudSecret[] = "MARKER-cloud-secret";
constexpr char kGatewayOK[] =
    R"({"alibaba_aliqin_fc_sms_num_send_response":{"result":{"err_code":"0","success":true}}})";
constexpr char kCloudOK[] = R"({"Message":"OK","RequestId":"r1","BizId":"b1","Code":"OK"})";

// Undoes form encoding: "+" becomes a space and "%41" becomes "A". The bound i + 2 < size means
// that a cut-off escape at the end, such as "%4", is copied as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The std::map matters here: it hands the fields back sorted by key, the order in which
// GatewaySigned and CloudSigned build their signed text. A repeated key keeps its last value, and
// a field without "=" gets an empty one.
std::map<std::string, std::string> Form(std::string_view body) {
  std::map<std::string, std::string> m;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view kv = body.substr(start, amp - start);
    std::size_t eq = kv.find('=');
    m[Unescape(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : Unescape(kv.substr(eq + 1));
    start = amp + 1;
  }
  return m;
}

// The cloud signing rule's encoding, written out here apart from the code under test.
std::string RpcEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: with a signed char, a byte above 127 would be negative,
  // which isalnum does not accept and which would index hex out of range. Byte 0xE4 gives hex[14]
  // and hex[4], so "%E4"; a space gives "%20", not "+".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Recomputes the gateway signature: every key and value except "sign" is joined without separators
// in key order, so {a=1, b=2} gives "a1b2". The HMAC-SHA256 of that text is compared as upper-case
// hex.
bool GatewaySigned(const std::map<std::string, std::string>& form) {
  std::string text;
  for (const auto& [k, v] : form) {
    if (k != "sign") text += k + v;
  }
  std::string want = tk::Hex(tk::HmacSha256(kGatewaySecret, text));
  for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return form.count("sign") && form.at("sign") == want;
}

// Recomputes the cloud signature in two rounds of encoding: first each key and value, then the
// whole joined string. A space in a value is therefore "%20" in canonical and "%2520" in the
// signed text. The HMAC key is the secret followed by "&".
bool CloudSigned(const std::map<std::string, std::string>& form) {
  std::string canonical;
  for (const auto& [k, v] : form) {
    if (k == "Signature") continue;
    // Tests the text built so far, not the position in the map, so skipping Signature can never
    // leave a stray "&".
    if (!canonical.empty()) canonical += '&';
    canonical += RpcEncode(k) + "=" + RpcEncode(v);
  }
  const std::string toSign = "POST&%2F&" + RpcEncode(canonical);
  return form.count("Signature") &&
         form.at("Signature") == tk::B64(tk::HmacSha1(std::string(kCloudSecret) + "&", toSign));
}

// Each test gets its own fixture object, so the Redis helper, both fakes and the clock start
// fresh. The environment, CA file, send deadline, clock, code source and configuration are global
// to the process, so whatever SetUp or a test changes there has to be put back in TearDown.
class SMSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Await(env::redis::Client::Open({.addr = redis_.address()}, runtime::Io().executor()));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
    env::SetForTest(env::Env{.businessRedisConn = client_});
    caFile_ = httpclient::TLSCAFile();
    httpclient::SetTLSCAFile(testsupport::TestCA::Shared().caFile());
    // Short enough that the fakes which answer after 2 s run into the deadline, yet longer than
    // the 100 ms delay used in ConcurrentRequestsSendOneSMS.
    captcha::SetSendDeadline(300ms);
    // Both fakes accept by default. A test that wants another answer routes the same method and
    // path again.
    gateway_.Route("POST", "/router/rest", HttpReply{.body = kGatewayOK});
    cloud_.Route("POST", "/", HttpReply{.body = kCloudOK});
    // The lambda reads now_ on each call, so adding to now_ moves time for the code under test. It
    // captures this, which is why TearDown must remove it before the fixture goes away.
    SetSMSClockForTest([this] { return std::chrono::system_clock::time_point(now_.load() * 1s); });
    Configure([](configs::EnvOpt&) {});
  }
  void TearDown() override {
    SetSMSClockForTest(nullptr);
    SetCodeSourceForTest(nullptr);
    captcha::SetSendDeadline(5s);
    httpclient::SetTLSCAFile(caFile_);
    env::SetForTest({});
    ASSERT_TRUE(configs::Install(configs::EnvOpt{}));
  }

  // Installs a full configuration built from these defaults plus the changes made by edit. Nothing
  // carries over from an earlier call: a test that set DailyLimit to 0 gets 10 again with its next
  // Configure unless it repeats the change.
  template <class F>
  void Configure(F edit) {
    configs::EnvOpt o;
    o.SMSOpt = configs::EntitySMS{.Expire = 300s, .Interval = 60s, .DailyLimit = 10};
    o.AlidayuOpt = configs::EntityAlidayu{.Key = "gw-key",
                                          .Secret = kGatewaySecret,
                                          .Product = "P",
                                          .Template = "SMS_1",
                                          .Sign = "S",
                                          .Endpoint = gateway_.BaseUrl() + "/router/rest"};
    o.AlidayuOpt1 = configs::EntityAlidayu{.Key = "cloud-key",
                                           .Secret = kCloudSecret,
                                           .Template = "SMS_2",
                                           .Sign = "S2",
                                           .Endpoint = cloud_.BaseUrl() + "/"};
    edit(o);
    ASSERT_TRUE(configs::Install(std::move(o)));
  }

  Answer Ask(std::string phone) { return Await(Captcha(nullptr, std::move(phone))); }
  Answer Verify(std::string phone, std::string code) {
    return Await(verifySMS(std::move(phone), std::move(code)));
  }
  env::redis::Reply Cmd(std::vector<std::string> argv) {
    auto r = Await(client_->Do(std::move(argv)));
    EXPECT_TRUE(r.has_value());
    return r.value_or(env::redis::Reply{});
  }
  // Stores a code as it was sent `ago` seconds before now.
  void Stored(const std::string& phone, const std::string& code, std::int64_t ago) {
    // LPUSH puts the newest code at index 0, so a test must store its codes from oldest to newest.
    // This writes straight to the list and bypasses the limits that Ask goes through.
    Cmd({"LPUSH", SMSDataKey(phone), EncodeSMS(SMS{code, now_ - ago})});
  }
  // Fixes the number from which the code is made. The tests expect it padded to four digits: 7 is
  // sent as "0007" and 42 as "0042".
  void Draws(std::uint32_t v) {
    SetCodeSourceForTest([v]() -> runtime::Result<std::uint32_t> { return v; });
  }

  testsupport::RedisServer redis_;
  std::shared_ptr<env::redis::Client> client_;
  HttpFake gateway_{{.tls = true}};
  HttpFake cloud_{{.tls = true}};
  std::string caFile_;
  // Atomic because some tests run the coroutines on the Io threads, where the clock lambda reads
  // it while the test thread owns the fixture.
  std::atomic<std::int64_t> now_{1767225600 + 12 * 3600};  // 2026-01-01, midday UTC
};

TEST_F(SMSTest, NumberTests) {
  struct Row {
    std::string phone;
    std::string reply;
  };
  // One text serves every malformed number; only the empty number has a reply of its own. An empty
  // reply in a row means that the number must be accepted.
  const std::string bad = "return {status=120,msg=\"手机号码格式错误120\"}";
  const Row rows[] = {
      {"", "return {status=119,msg=\"手机号码不能为空\"}"},
      {"a13912345678", bad},
      {"16212345678", bad},
      {"139123456789,13912345678", bad},
      {"13912345678 ", bad},
      {"+86-139-12345678-000000000", bad},  // over 20 characters
      {"+8618912345678", ""},
      {"123-13912345678", ""},
  };
  for (const auto& r : rows) {
    Answer a = Ask(r.phone);
    if (r.reply.empty()) {
      // gtest evaluates the streamed part only when the check fails, and a.err is set in that
      // case, so the dereference does not touch an empty error.
      EXPECT_FALSE(a.err) << r.phone << ": " << a.err->message();
    } else {
      EXPECT_EQ(a.text, r.reply) << r.phone;
      EXPECT_TRUE(a.err) << r.phone;
    }
  }
  // Two of the eight rows are accepted, so exactly two requests also shows that the refused
  // numbers never reached the gateway.
  EXPECT_EQ(gateway_.RequestCount(), 2u);
  // Numbers are keyed as sent.
  EXPECT_EQ(Cmd({"LLEN", SMSDataKey("+8618912345678")}).integer, 1);
  EXPECT_EQ(Cmd({"LLEN", SMSDataKey("18912345678")}).integer, 0);
}

TEST_F(SMSTest, SuccessSendsAndStoresTheCode) {
  Draws(7);
  Answer a = Ask("13912345678");
  // The code field in the answer stays empty: the code goes out by SMS only and is not returned to
  // the caller.
  EXPECT_EQ(a.text, "return {status=0,msg=\"done\",data={code=\"\",interval=60,surplus=60}}");
  EXPECT_FALSE(a.err);
  ASSERT_EQ(gateway_.RequestCount(), 1u);
  const auto form = Form(gateway_.Requests()[0].body);
  EXPECT_TRUE(GatewaySigned(form));
  EXPECT_EQ(form.at("method"), "alibaba.aliqin.fc.sms.num.send");
  EXPECT_EQ(form.at("app_key"), "gw-key");
  EXPECT_EQ(form.at("rec_num"), "13912345678");
  EXPECT_EQ(form.at("sms_free_sign_name"), "S");
  EXPECT_EQ(form.at("sms_template_code"), "SMS_1");
  EXPECT_EQ(form.at("sms_param"), R"({"code":"0007","product":"P"})");
  EXPECT_EQ(form.at("sms_type"), "normal");

  const std::string key = SMSDataKey("13912345678");
  EXPECT_EQ(Cmd({"LINDEX", key, "0"}).str,
            "{\"Code\":\"0007\",\"Timestamp\":" + std::to_string(now_.load()) + "}");
  // The list should expire at the end of the day of the test clock. Redis counts the TTL down in
  // real time, so the lower bound allows two seconds to pass between the send and the check.
  const std::int64_t want = SecondsToEndOfDay(std::chrono::system_clock::time_point(now_.load() * 1s));
  const std::int64_t ttl = Cmd({"TTL", key}).integer;
  EXPECT_LE(ttl, want);
  EXPECT_GE(ttl, want - 2);

  // A later code keeps the list's expiry.
  Cmd({"EXPIRE", key, "5000"});
  // One second more than the 60 s interval, so the second request is not turned away as a repeat.
  now_ += 61;
  Draws(4321);
  EXPECT_FALSE(Ask("13912345678").err);
  EXPECT_LE(Cmd({"TTL", key}).integer, 5000);
  EXPECT_EQ(Cmd({"LLEN", key}).integer, 2);
  EXPECT_NE(Cmd({"LINDEX", key, "0"}).str.find("\"4321\""), std::string::npos);
}

TEST_F(SMSTest, CloudSenderSignsSendSms) {
  // SmsVersion 1 selects the cloud sender; the default used by the other tests goes to the
  // gateway.
  Configure([](configs::EnvOpt& o) { o.SmsVersion = 1; });
  Draws(42);
  Answer a = Ask("13912345678");
  EXPECT_FALSE(a.err) << a.err->message();
  EXPECT_EQ(gateway_.RequestCount(), 0u);
  ASSERT_EQ(cloud_.RequestCount(), 1u);
  const auto form = Form(cloud_.Requests()[0].body);
  EXPECT_TRUE(CloudSigned(form)) << cloud_.Requests()[0].body;
  EXPECT_EQ(form.at("Action"), "SendSms");
  EXPECT_EQ(form.at("Version"), "2017-05-25");
  EXPECT_EQ(form.at("AccessKeyId"), "cloud-key");
  EXPECT_EQ(form.at("PhoneNumbers"), "13912345678");
  EXPECT_EQ(form.at("SignName"), "S2");
  EXPECT_EQ(form.at("TemplateCode"), "SMS_2");
  EXPECT_EQ(form.at("TemplateParam"), R"({"code":"0042"})");
  // All parameters, the signature included, must travel in the form body, with nothing in the
  // query.
  EXPECT_EQ(cloud_.Requests()[0].query, "");
}

TEST_F(SMSTest, LimitsPerNumber) {
  const std::string p = "13912345678";
  // The daily limit comes first, even inside the interval.
  Configure([](configs::EnvOpt& o) { o.SMSOpt->DailyLimit = 0; });
  // The code is 20 s old, so the daily limit and the 60 s interval both apply. The answer shows
  // which one is checked first.
  Stored(p, "1111", 20);
  EXPECT_EQ(Ask(p).text, "return {status=120,msg=\"本日验证码获取次数已达上限，请明日再试\"}");

  // This also brings DailyLimit back to 10, so the interval now decides: 60 - 20 leaves a surplus
  // of 40.
  Configure([](configs::EnvOpt& o) { o.SMSOpt->TenMinLimit = 3; });
  Answer wait = Ask(p);
  EXPECT_EQ(wait.text, "return {status=301,msg=\"请不要重复发送\",data={interval=60,surplus=40}}");
  EXPECT_EQ(wait.err->message(), "repeat");

  // With fewer than three codes the ten-minute limit passes; then the third newest counts.
  const std::string q = "13812345678";
  Stored(q, "1111", 400);
  Stored(q, "2222", 200);
  EXPECT_FALSE(Ask(q).err);
  const std::string often = "return {status=120,msg=\"验证码获取过于频繁，请您稍后再试\"}";
  // The list of q now holds codes aged 200, 400 and 600 s. Exactly 600 s still falls within the
  // ten minutes; one second later the third newest is 601 s old and the request passes.
  now_ += 200;  // third newest 600 s old
  EXPECT_EQ(Ask(q).text, often);
  now_ += 1;
  EXPECT_FALSE(Ask(q).err);
  EXPECT_EQ(gateway_.RequestCount(), 2u);

  // Interval 0 never asks to wait.
  Configure([](configs::EnvOpt& o) { o.SMSOpt->Interval = 0s; });
  EXPECT_FALSE(Ask(p).err);
}

TEST_F(SMSTest, SendFailuresStoreNothing) {
  const std::string failed = "return {status=120,msg=\"获取验证码失败\"}";
  struct Row {
    const char* name;
    int version;
    HttpReply reply;
  };
  // Each row is routed on both fakes, and version picks the one that is asked. The delayed rows
  // carry a successful body, so only the deadline can make them fail.
  const Row rows[] = {
      {"gateway refusal", 0, {.body = R"({"error_response":{"code":15,"msg":"Remote error"}})"}},
      {"gateway 500", 0, {.status = 500, .body = "oops"}},
      {"gateway hangs", 0, {.body = kGatewayOK, .delay = 2s}},
      {"cloud refusal", 1, {.status = 400, .body = R"({"Code":"isv.BUSINESS_LIMIT_CONTROL"})"}},
      {"cloud 500", 1, {.status = 500, .body = "<html>"}},
      {"cloud hangs", 1, {.body = kCloudOK, .delay = 2s}},
  };
  logging::Capture cap;
  for (const auto& r : rows) {
    Configure([&](configs::EnvOpt& o) { o.SmsVersion = r.version; });
    gateway_.Route("POST", "/router/rest", r.reply);
    cloud_.Route("POST", "/", r.reply);
    Answer a = Ask("13912345678");
    EXPECT_EQ(a.text, failed) << r.name;
    ASSERT_TRUE(a.err) << r.name;
    EXPECT_EQ(a.err->message().find("MARKER"), std::string::npos) << r.name;
    // The next row asks for the same number at the same clock time, so a code stored by a failed
    // send would also turn that row into a "repeat" answer.
    EXPECT_EQ(Cmd({"EXISTS", SMSDataKey("13912345678")}).integer, 0) << r.name;
  }
  Answer refused = [&] {
    Configure([](configs::EnvOpt& o) { o.SmsVersion = 1; });
    cloud_.Route("POST", "/", HttpReply{.status = 400, .body = R"({"Code":"isv.X","Message":"m"})"});
    return Ask("13912345678");
  }();
  EXPECT_EQ(refused.err->message(),
            "SendCaptcha resp={StatusCode:400 Body:{BizId: Code:isv.X Message:m RequestId:}}");
  EXPECT_EQ(cap.Text().find("MARKER"), std::string::npos);
}

TEST_F(SMSTest, MissingSettings) {
  // No credentials: refused before any request, for both senders and their built-in sections.
  for (int version : {0, 1}) {
    // With section true, the section stays but one credential is blank: the key for the gateway,
    // the secret for the cloud. With false, the whole section is gone.
    for (bool section : {true, false}) {
      Configure([&](configs::EnvOpt& o) {
        o.SmsVersion = version;
        if (section) {
          o.AlidayuOpt->Key.clear();
          o.AlidayuOpt1->Secret.clear();
        } else {
          o.AlidayuOpt.reset();
          o.AlidayuOpt1.reset();
        }
      });
      EXPECT_EQ(Ask("13912345678").text, "return {status=120,msg=\"获取验证码失败\"}");
    }
  }
  EXPECT_EQ(gateway_.RequestCount() + cloud_.RequestCount(), 0u);

  Configure([](configs::EnvOpt& o) { o.SMSOpt.reset(); });
  for (Answer a : {Ask("13912345678"), Verify("13912345678", "1234")}) {
    EXPECT_EQ(a.text, "return {status=7,msg=\"系统错误，请稍后重试7\"}");
    EXPECT_EQ(a.err->message(), "sms is not configured");
  }
}

TEST_F(SMSTest, ConcurrentRequestsSendOneSMS) {
  // The delay keeps the winning request in flight while the other nine arrive.
  gateway_.Route("POST", "/router/rest", HttpReply{.body = kGatewayOK, .delay = 100ms});
  // The test thread blocks in f.get() below, so the coroutines need running Io threads to make
  // progress.
  runtime::Io().Start();
  std::vector<std::future<Answer>> all;
  for (int i = 0; i < 10; ++i) {
    all.push_back(boost::asio::co_spawn(runtime::Io().executor(), Captcha(nullptr, "13912345678"),
                                        boost::asio::use_future));
  }
  int done = 0;
  for (auto& f : all) {
    Answer a = f.get();
    if (!a.err) {
      ++done;
    } else {
      // The clock stands still, so a request refused after the winner stored its code also sees an
      // age of 0 and the full surplus of 60.
      EXPECT_EQ(a.text,
                "return {status=301,msg=\"请不要重复发送\",data={interval=60,surplus=60}}");
    }
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(gateway_.RequestCount(), 1u);
  EXPECT_EQ(Cmd({"LLEN", SMSDataKey("13912345678")}).integer, 1);
  EXPECT_EQ(Cmd({"EXISTS", "sms:lock:13912345678"}).integer, 0);
}

TEST_F(SMSTest, VerifyCodes) {
  const std::string p = "13912345678";
  const std::string wrong = "return {status=100,msg=\"短信验证码错误，请重新输入\"}";
  const std::string used = "return {status=100,msg=\"短信验证码已被使用，请重新获取\"}";
  // With no code stored for the number, the answer is the system error, not "wrong code".
  EXPECT_EQ(Verify(p, "1234").text, "return {status=120,msg=\"系统错误，请稍后重试120\"}");

  // At 301 s the code is one second past its life of 300 s. The right and the wrong code get the
  // same answer, so expiry is judged before the code is compared.
  Stored(p, "1234", 301);
  for (const char* code : {"1234", "9999"}) {
    EXPECT_EQ(Verify(p, code).text, "return {status=100,msg=\"短信验证码已过期，请重新获取\"}");
  }
  Stored(p, "2222", 300);  // exactly expire seconds old: still valid
  Stored(p, "3333", 10);
  EXPECT_EQ(Verify(p, "2222").text, wrong);  // the older of two codes
  // The code is compared as sent; a trailing space is not trimmed. This is only the second wrong
  // try, so the code is still good for the next call.
  EXPECT_EQ(Verify(p, "3333 ").text, wrong);
  Answer ok = Verify(p, "3333");
  EXPECT_EQ(ok.text, "");
  EXPECT_FALSE(ok.err);
  EXPECT_TRUE(Await(CheckCodeUsed(SMSStatKey(p), "3333")));
  const std::int64_t ttl = Cmd({"TTL", SMSStatKey(p)}).integer;
  // Redis gives -1 for a key without expiry and -2 for a missing one, so a positive value shows
  // that the used mark exists and will go away by itself.
  EXPECT_GT(ttl, 0);
  EXPECT_EQ(Verify(p, "3333").text, used);

  // Five wrong tries spend the current code.
  const std::string q = "13812345678";
  Stored(q, "4444", 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Verify(q, "0000").text, wrong);
  EXPECT_FALSE(Await(CheckCodeUsed(SMSStatKey(q), "4444")));
  // The fifth wrong try still gets the plain "wrong" answer, but it marks the code as used, so
  // even the right code is refused afterwards.
  EXPECT_EQ(Verify(q, "0000").text, wrong);
  EXPECT_EQ(Verify(q, "4444").text, used);
}

TEST_F(SMSTest, NewCodeResetsWrongTries) {
  const std::string p = "13912345678";
  Draws(1111);
  ASSERT_FALSE(Ask(p).err);
  // Four tries against the first code and one against the second make five in all. If the count
  // carried over, 2222 would be spent before the last check.
  for (int i = 0; i < 4; ++i) Verify(p, "0000");
  now_ += 61;
  Draws(2222);
  ASSERT_FALSE(Ask(p).err);
  Verify(p, "0000");
  EXPECT_EQ(Verify(p, "2222").text, "");
}

// All eight calls bring the right code at once. Only one may succeed, so checking and marking the
// code must act as a single step.
TEST_F(SMSTest, ConcurrentProofsSpendOneCode) {
  const std::string p = "13912345678";
  Stored(p, "5555", 0);
  runtime::Io().Start();
  std::vector<std::future<Answer>> all;
  for (int i = 0; i < 8; ++i) {
    all.push_back(boost::asio::co_spawn(runtime::Io().executor(), verifySMS(p, "5555"),
                                        boost::asio::use_future));
  }
  int ok = 0;
  for (auto& f : all) ok += f.get().err ? 0 : 1;
  EXPECT_EQ(ok, 1);
}

TEST(SMSClock, SecondsToEndOfDay) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 1;
  // A negative value lets mktime work out daylight saving for the date. The fields are local time,
  // so the day in this test ends at local midnight.
  tm.tm_isdst = -1;
  struct Row {
    int h, m, s;
    std::int64_t want;
  };
  // The day is counted to 23:59:59, so noon gives 43199. At 23:59:59 itself the difference is 0
  // but 1 is expected: Redis deletes a key that is given an expiry of 0.
  for (const Row& r : {Row{12, 0, 0, 43199}, Row{23, 59, 58, 1}, Row{23, 59, 59, 1},
                       Row{0, 0, 0, 86399}}) {
    std::tm t = tm;
    t.tm_hour = r.h;
    t.tm_min = r.m;
    t.tm_sec = r.s;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&t));
    EXPECT_EQ(SecondsToEndOfDay(at), r.want) << r.h << ":" << r.m << ":" << r.s;
  }
}

}  // namespace
}  // namespace api::other
