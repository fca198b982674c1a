// "/tessim/login/cp" end to end on both HTTP ports: the caller check, the account query and
// bind against a scripted database server on the parent link, and a real business Redis.
#include <atomic>
#include <mutex>
#include <optional>

#include "api/httptsm/cp.h"
#include "api/httptsm/resolvers.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "gprotocol/bytes.h"
#include "internal/pkg/log/log.h"
#include "internal/center/context.h"
#include "internal/server/reply_channel.h"
#include "tests/login/fixture.h"

namespace logintest {
namespace {

using Reply = HttpClient::Reply;

// The server's clock is pinned to this second in SetUp, so the default `ts` of Signed is exactly
// on time. SignatureVector has the same number written into its query text.
constexpr std::int64_t kNow = 1767225600;
constexpr std::string_view kSecret = "cp-secret-1";
// The signature covers the body's exact text, so even a changed space here would break the fixed
// values in SignatureVector.
constexpr std::string_view kQueryBody =
    R"({"credential_type":"apple","credential_params":{"openid":"A1"}})";

// A query answered with a result and nickname; a bind with a user id.
platformsim::AccountAnswer Query(std::uint8_t result, std::u16string nick = {}) {
  return {.result = result, .nickname = std::move(nick)};
}
// `bind` marks the answer as one to a bind request; Query leaves it at its default.
platformsim::AccountAnswer Bind(std::uint32_t userID) { return {.bind = true, .userID = userID}; }

// Fixture for the signed endpoint. SetUp installs the caller's id and secret, the channel numbers,
// a fixed clock and a long wait; tests script the database server with Answer, send with Signed
// and Call, and then read what went upstream through Requests. The scripted server keeps its
// request list between tests, so first_ marks where the current test begins.
class Cp : public LoginServer {
 protected:
  void SetUp() override {
    LoginServer::SetUp();
    api::httptsm::RegisterRoutes(*routes_);
    // Starts from the current options and changes just the two the endpoint needs, leaving the
    // other settings as they were.
    configs::EnvOpt o = configs::Get();
    o.TessimSignSercetkey = std::string(kSecret);
    o.TessimCpID = "cp1";
    ASSERT_TRUE(configs::Install(o));
    // These numbers come back as `userfromid` in replies and as the channel id in the upstream
    // record: "apple" becomes 102, "wechat" 101.
    ASSERT_TRUE(configs::InitThirdPartyText("userfrom:\n  apple: 102\n  wechat: 101\n", "t.yaml"));
    api::httptsm::SetClockForTest([] { return kNow; });
    // A long wait keeps a slow machine from turning an answer into a time-out. The time-out test
    // shortens it to 50 ms, and setting it here restores it for the tests that follow.
    api::httptsm::SetWaitForTest(std::chrono::seconds(10));
    db_->ClearAccountAnswers();
    first_ = db_->AccountCount();
  }
  void TearDown() override {
    // The clock is set for the whole process, so the fixed one is removed before other tests run.
    api::httptsm::SetClockForTest(nullptr);
    LoginServer::TearDown();
  }
  // Every name is answered so.
  void Answer(platformsim::AccountAnswer a) { db_->SetAccountAnswer("", std::move(a)); }
  // The account requests of this test.
  std::vector<platformsim::AccountRequest> Requests() {
    auto all = db_->AccountRequests();
    return {all.begin() + static_cast<std::ptrdiff_t>(first_), all.end()};
  }
  // A signed request with a fresh nonce.
  std::string Signed(std::string_view action, std::string_view body, std::int64_t ts = kNow,
                     std::string_view cpid = "cp1") {
    // The signature is made over this text and the body together, so it is appended last. The
    // first call in a run gives "action=account-query&cpid=cp1&nonce=n-1&ts=1767225600".
    const std::string q = "action=" + std::string(action) + "&cpid=" + std::string(cpid) +
                          "&nonce=n-" + std::to_string(++nonce_) + "&ts=" + std::to_string(ts);
    return q + "&sign=" + api::httptsm::Sign(api::httptsm::SignBase(q, body), kSecret);
  }
  Reply Call(std::string_view query, std::string_view body, std::uint16_t port = 0) {
    // Port 0 stands for the WebSocket listener's port, which serves HTTP requests too. Each call
    // opens a connection of its own.
    HttpClient c(loop_, port ? port : listeners_->WSPort());
    return c.Post("/tessim/login/cp?" + std::string(query), body);
  }

  std::size_t first_ = 0;
  // Static, so the numbers go on from test to test. The server remembers used nonces in Redis,
  // which outlives a single test, and a counter restarted at 1 would have its requests refused
  // with err:sign.
  static inline std::atomic<int> nonce_{0};
};

TEST_F(Cp, SignatureVector) {
  // The nonce is written out because the expected signature depends on it. "n-0001" differs from
  // the "n-1", "n-2" and so on that Signed makes, so it can't clash with them.
  const std::string q = "action=account-query&cpid=cp1&nonce=n-0001&ts=1767225600";
  const std::string base = api::httptsm::SignBase(q, kQueryBody);
  // Both values are fixed texts, so a change to the signing format that callers would have to
  // follow fails here, even if Sign and the server's check still agreed with each other.
  EXPECT_EQ(base, q + "\n41076ad6f08d4218cac0c69730805874ef33c5a3141e0b2b1487abad77ce73b1");
  EXPECT_EQ(api::httptsm::Sign(base, kSecret),
            "4260d8154776728ca3ad5c93ed01de170f36b8ed0d7ff286a33560a69e1fde83");
  Answer(Query(0, u"Nick"));
  // The vector passes as sent; the same nonce a second time is refused.
  const std::string query = q + "&sign=4260D8154776728CA3AD5C93ED01DE170F36B8ED0D7FF286A33560A69E1FDE83";
  auto r = Call(query, kQueryBody);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("nick_name":"Nick")"), std::string::npos) << r.body;
  // A replay gets the same code as a wrong signature, so the reply doesn't tell the caller which
  // it was.
  EXPECT_EQ(Call(query, kQueryBody).body, R"({"code":3,"msg":"err:sign","data":null})");
}

TEST_F(Cp, CallerCheckRefusesWithoutGoingUpstream) {
  logging::Capture cap;
  const std::string cpidErr = R"({"code":2,"msg":"err:cpid","data":null})";
  const std::string signErr = R"({"code":3,"msg":"err:sign","data":null})";
  const std::string actionErr = R"({"code":5,"msg":"err:action","data":null})";
  // This request is never sent whole: it yields the unsigned and wrongly signed variants, and its
  // signature is searched for in the log at the end.
  std::string good = Signed("account-query", kQueryBody);
  std::string noSign = good.substr(0, good.find("&sign="));
  std::string wrongSign = noSign + "&sign=" + std::string(64, '0');
  // Checks are told apart by their codes. The last row has neither an action nor a signature and
  // gets err:action, so a missing action is noticed before a missing signature. The two time rows
  // lie 301 seconds either side of the fixed clock, and the row signed over {"x":1} shows that the
  // body is covered.
  struct Case {
    std::string query, body, want;
  } cases[] = {
      {Signed("account-query", kQueryBody, kNow, "cp2"), std::string(kQueryBody), cpidErr},
      {"action=account-query&nonce=x&ts=1&sign=00", std::string(kQueryBody), cpidErr},
      {noSign, std::string(kQueryBody), signErr},
      {wrongSign, std::string(kQueryBody), signErr},
      {Signed("account-query", kQueryBody, kNow - 301), std::string(kQueryBody), signErr},
      {Signed("account-query", kQueryBody, kNow + 301), std::string(kQueryBody), signErr},
      {Signed("account-query", R"({"x":1})"), std::string(kQueryBody), signErr},
      {Signed("account-qery", kQueryBody), std::string(kQueryBody), actionErr},
      {"cpid=cp1", std::string(kQueryBody), actionErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call(c.query, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
  EXPECT_GE(CountOf(cap, "cp failed", "GetActionAlias action=account-qery"), 1u);
  // An empty secret refuses everything.
  configs::EnvOpt o = configs::Get();
  o.TessimSignSercetkey.clear();
  ASSERT_TRUE(configs::Install(o));
  EXPECT_EQ(Call(Signed("account-query", kQueryBody), kQueryBody).body, signErr);
  Barrier();
  EXPECT_TRUE(Requests().empty());
  // Pending log lines are flushed before the text is read; otherwise a missing string might only
  // mean that it hadn't been written yet.
  logging::Sync();
  EXPECT_EQ(cap.Text().find(std::string(kSecret)), std::string::npos);
  // The signature in `good` was not sent, so it could reach the log only if the server wrote down
  // the value it expected for the variants without it.
  EXPECT_EQ(cap.Text().find(good.substr(good.find("&sign=") + 6)), std::string::npos);
}

TEST_F(Cp, AccountQueryEndToEnd) {
  logging::Capture cap;
  Answer(Query(0, u"Nick"));
  for (std::uint16_t port : HttpPorts()) {
    auto r = Call(Signed("account-query", kQueryBody), kQueryBody, port);
    // Only the nickname comes from the upstream answer, and the identifier from the credential and
    // the channel table; the remaining fields are filled with zeros and empty strings.
    EXPECT_EQ(r.body,
              R"({"code":0,"msg":"","data":{"identifier":{"username":"A1","userfromid":102},)"
              R"("info":{"password_type":0,"password":"","reg_platform_type":0,)"
              R"("registered_at_time":0,"userid":0,"gender":0,"nick_name":"Nick","avatar":"",)"
              R"("phone":"","email":"","real_name":"","idcard":""}}})");
  }
  // The record: channel id, the name zero-filled to 128 bytes; a 200-byte name is cut.
  const std::string wx = R"({"credential_type":"wechat","credential_params":{"openid":"wxAbc"}})";
  Call(Signed("account-query", wx), wx);
  // 2 + 198 = 200 characters. The reply repeats the name in full, while the upstream record keeps
  // just the first 128.
  const std::string longName = "wx" + std::string(198, 'w');
  const std::string longBody =
      R"({"credential_type":"wechat","credential_params":{"openid":")" + longName + "\"}}";
  auto longReply = Call(Signed("account-query", longBody), longBody);
  EXPECT_NE(longReply.body.find("\"username\":\"" + longName + "\""), std::string::npos);
  auto reqs = Requests();
  // Two from the loop over the ports, then the short and the long wechat name, in that order at
  // indexes 2 and 3.
  ASSERT_EQ(reqs.size(), 4u);
  // Two bytes of channel id, low byte first, and 128 of name make 130. Channel 101 is thus 101, 0,
  // and the name starts at index 2.
  gprotocol::Bytes wantWx(130, 0);
  wantWx[0] = 101;
  std::copy_n("wxAbc", 5, wantWx.begin() + 2);
  EXPECT_EQ(reqs[2].msg.GetBody(), wantWx);
  ASSERT_EQ(reqs[3].msg.GetBody().size(), 130u);
  EXPECT_EQ(std::string(reqs[3].msg.GetBody().begin() + 2, reqs[3].msg.GetBody().end()),
            longName.substr(0, 128));
  ASSERT_TRUE(reqs[0].msg.GetRoute());
  EXPECT_EQ(reqs[0].msg.GetRoute()->ServerType, 1);
  EXPECT_EQ(reqs[0].msg.GetRoute()->ToServer, 0);

  // An upstream refusal, an unresolved credential, a cut body.
  Answer(Query(2));
  // A refusal by the database server still yields an account record, only with an empty nickname.
  EXPECT_NE(Call(Signed("account-query", kQueryBody), kQueryBody).body.find(R"("nick_name":"")"),
            std::string::npos);
  const std::string nurk = R"({"credential_type":"nurk","credential_params":{"openid":"A1"}})";
  EXPECT_EQ(Call(Signed("account-query", nurk), nurk).body, R"({"code":0,"msg":"","data":null})");
  // Four from before plus the refused query: the unknown credential type was answered with null
  // data and not sent upstream.
  EXPECT_EQ(Requests().size(), 5u);
  Answer({.cutAt = 100});
  EXPECT_EQ(Call(Signed("account-query", kQueryBody), kQueryBody).body,
            R"({"code":9,"msg":"unknow","data":null})");
  // The text starts with a complete object; the stray characters after it must make the whole body
  // invalid.
  const std::string bad = R"({"credential_type":"apple"} x)";
  EXPECT_EQ(Call(Signed("account-query", bad), bad).body,
            R"({"code":6,"msg":"err:json.Unmarshal","data":null})");
  logging::Sync();
  // The verbatim credential is logged masked only.
  EXPECT_EQ(CountOf(cap, "accountQuery ThirdpartyData", "\"A1\""), 0u);
  EXPECT_EQ(CountOf(cap, "cp end", "A1"), 0u);
  // The reply is logged as a quoted text, so its own quotes appear with backslashes: the search is
  // for \"username\":\"***\".
  EXPECT_GE(CountOf(cap, "cp end", "\\\"username\\\":\\\"***\\\""), 1u);
}

TEST_F(Cp, AccountQueryTimesOutAndFreesTheSlot) {
  api::httptsm::SetWaitForTest(std::chrono::milliseconds(50));
  // The request reaches the database server, but no answer comes back, so only the wait can end
  // the call.
  Answer({.silent = true});
  EXPECT_EQ(Call(Signed("account-query", kQueryBody), kQueryBody).body,
            R"({"code":13,"msg":"err:timeout","data":null})");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The route's GUID is the key under which the call waited for its reply. A count of 0 means the
  // time-out removed the entry, so abandoned calls don't pile up.
  EXPECT_EQ(server::ReplyChannelCount(reqs[0].msg.GetRoute()->GUID), 0u);
}

TEST_F(Cp, UpstreamAndStoreFailures) {
  logging::Capture cap;
  Answer(Query(0, u"Nick"));
  // No parent link: the send fails at once, nothing waits.
  auto parent = center::GetParentSocket();
  ASSERT_TRUE(parent);
  center::Context().SetParentSocket(nullptr);
  auto noLink = Call(Signed("account-query", kQueryBody), kQueryBody);
  const std::string bindBody = R"({"identifier":{"username":"bob","userfromid":102}})";
  auto noLinkBind = Call(Signed("account-bind", bindBody), bindBody);
  center::Context().SetParentSocket(parent);
  EXPECT_EQ(noLink.body, R"({"code":12,"msg":"err:parent socket","data":null})");
  EXPECT_EQ(noLinkBind.body, R"({"code":12,"msg":"err:parent socket","data":null})");
  // The business Redis refuses the nonce: the request is refused (fail closed), not served.
  const std::string full = RedisCmd({"CONFIG", "SET", "maxmemory", "1"});
  auto noStore = Call(Signed("account-query", kQueryBody), kQueryBody);
  const std::string back = RedisCmd({"CONFIG", "SET", "maxmemory", "0"});
  EXPECT_EQ(full, "+OK\r\n");
  EXPECT_EQ(back, "+OK\r\n");
  EXPECT_EQ(noStore.body, R"({"code":9,"msg":"unknow","data":null})");
  Barrier();
  EXPECT_TRUE(Requests().empty());
  // Served again once both are back.
  EXPECT_NE(Call(Signed("account-query", kQueryBody), kQueryBody).body.find(R"("nick_name":"Nick")"),
            std::string::npos);
  logging::Sync();
  // One line each for the query and the bind that were tried without a link.
  EXPECT_GE(CountOf(cap, "cp failed", "center.GetParentSocket().Send err:"), 2u);
  EXPECT_GE(CountOf(cap, "cp failed", "nonce: "), 1u);
}

TEST_F(Cp, MeiTuanCredentialEndToEnd) {
  // User id 0x0123456789abcdef sealed under the key below, made outside the server's code.
  constexpr std::string_view kSealed =
      "0102030405060708090a0b0c7b5140c761bc68ae0ff1ef9fc66fd8a0d48e2ff4e304d3a7";
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // The callback is registered before the text is loaded, so that loading it can pass the
  // "meituan" section with the key to the resolver.
  configs::AddConfigCallback2("meituan", api::httptsm::MeiTuanConfig);
  ASSERT_TRUE(configs::InitThirdPartyText(
      "userfrom:\n  meituan: 110\nmeituan:\n  aes_key_32B_hex: \"" + key + "\"\n", "t.yaml"));
  Answer(Query(0, u"Mei"));
  std::string upper(kSealed);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Upper-case hex must open to the same id, and the resulting name stays in lower case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& id : {std::string(kSealed), upper}) {
    const std::string body =
        R"({"credential_type":"meituan","credential_params":{"unionid":")" + id + "\"}}";
    auto r = Call(Signed("account-query", body), body);
    EXPECT_NE(r.body.find(R"({"code":0,"msg":"","data":{"identifier":{"username":"0123456789abcdef","userfromid":110},)"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(R"("nick_name":"Mei")"), std::string::npos) << r.body;
  }
  // A sealed id cut short resolves to nothing and goes nowhere.
  const std::string cut = R"({"credential_type":"meituan","credential_params":{"unionid":")" +
                          std::string(kSealed.substr(0, 40)) + "\"}}";
  EXPECT_EQ(Call(Signed("account-query", cut), cut).body, R"({"code":0,"msg":"","data":null})");
  auto reqs = Requests();
  // One for each spelling of the full id; the shortened one adds nothing.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.userFrom, 110);
    EXPECT_EQ(q.name, "0123456789abcdef");
  }
  // The key is kept outside the fixture and would otherwise still be set for later tests.
  api::httptsm::ResetMeiTuanKeyForTest();
}

TEST_F(Cp, AccountBind) {
  const std::string body = R"({"identifier":{"username":"bob","userfromid":102}})";
  Answer(Bind(1));
  // "action" twice: the first counts.
  auto q = Signed("account-bind", body);
  // The extra pair is added after signing and the call still passes as a bind, giving the user id
  // and not an account record.
  EXPECT_EQ(Call(q + "&action=account-query", body).body,
            R"({"code":0,"msg":"","data":{"userid":1}})");
  // Only three bytes of the answer arrive, too few for the user id, so the caller gets an error
  // and not a partly read number.
  Answer({.bind = true, .userID = 1, .cutAt = 3});
  EXPECT_EQ(Call(Signed("account-bind", body), body).body,
            R"({"code":9,"msg":"unknow","data":null})");
  const std::string unmarshal = R"({"code":6,"msg":"err:json.Unmarshal","data":null})";
  // 70000 doesn't fit the two-byte channel id, whose largest value is 65535, and must be refused
  // rather than cut to 4464. An empty user name and a null body are refused as well.
  for (std::string b : {std::string(R"({"identifier":{"username":"bob","userfromid":70000}})"),
                        std::string(R"({"identifier":{"username":"","userfromid":5}})"),
                        std::string("null"), std::string(R"({"IDENTIFIER":{"USERNAME":"b"}})")}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(Call(Signed("account-bind", b), b).body, unmarshal);
  }
  auto reqs = Requests();
  // The good bind and the one with the cut answer; the four bad bodies stopped at the server.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].msg.GetBody()[0], 102);
}

// The logged body hides the credential under an escaped key too, and a deeply nested body
// (before any check) is logged by its size, not written back level by level.
TEST_F(Cp, LoggedBodyHidesCredentialsWhateverTheirForm) {
  logging::Capture cap;
  const std::string escaped =
      R"({"credential_type":"apple","credential\u005fparams":{"openid":"SECRET-OPEN-1"}})";
  const std::string deep = R"({"credential_params":{"openid":"SECRET-OPEN-2"},"x":)" +
                           std::string(30000, '[') + std::string(30000, ']') + "}";
  const std::string signErr = R"({"code":3,"msg":"err:sign","data":null})";
  for (const std::string& body : {escaped, deep}) {
    auto q = Signed("account-query", body);
    // The signature is cut off, so both requests are refused, yet they are still logged: the
    // masking can't depend on the caller check having passed.
    EXPECT_EQ(Call(q.substr(0, q.find("&sign=")), body).body, signErr);
  }
  logging::Sync();
  EXPECT_EQ(cap.Text().find("SECRET-OPEN"), std::string::npos);
  EXPECT_GE(CountOf(cap, "cp end", "<" + std::to_string(deep.size()) + " bytes>"), 1u);
  // The key appears with a plain underscore, which shows that the logged text was written anew
  // from the parsed body, not copied.
  EXPECT_GE(CountOf(cap, "cp end", R"(\"credential_params\":{\"openid\":\"***\"})"), 1u);
  Barrier();
  EXPECT_TRUE(Requests().empty());
}

// The signature is hidden in the logged address also when its name is percent-escaped.
TEST_F(Cp, LoggedAddressHidesAnEscapedSignature) {
  logging::Capture cap;
  Answer(Query(0, u"Nick"));
  const std::string q = Signed("account-query", kQueryBody);
  const std::string sign = q.substr(q.find("&sign=") + 6);
  // "%67" is the letter g, so the name decodes to "sign" and the request is accepted. Masking that
  // looked only for the literal "sign=" would miss it.
  auto r = Call(q.substr(0, q.find("&sign=")) + "&si%67n=" + sign, kQueryBody);
  EXPECT_NE(r.body.find(R"("nick_name":"Nick")"), std::string::npos) << r.body;
  logging::Sync();
  // The name stays in the log as it was sent; only its value is replaced.
  EXPECT_GE(CountOf(cap, "cp end", "si%67n=***"), 1u);
  EXPECT_EQ(cap.Text().find(sign), std::string::npos);
}

}  // namespace
}  // namespace logintest
