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
#include "internal/server/reply_channel.h"
#include "tests/login/fixture.h"

namespace logintest {
namespace {

using Reply = HttpClient::Reply;

constexpr std::int64_t kNow = 1767225600;
constexpr std::string_view kSecret = "cp-secret-1";
constexpr std::string_view kQueryBody =
    R"({"credential_type":"apple","credential_params":{"openid":"A1"}})";

// The database server's 20503 answers: a body, or silence.
struct DbScript {
  std::mutex mu;
  std::optional<gprotocol::Bytes> answer;
  std::vector<gprotocol::Message> requests;
};

gprotocol::Bytes QueryReply(std::uint8_t result, std::u16string_view nick) {
  gprotocol::Bytes b(291, 0);
  b[258] = result;
  if (result != 0) {
    b.resize(259);
    return b;
  }
  for (char16_t c : nick) {
    b.push_back(static_cast<std::uint8_t>(c & 0xFF));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  for (std::uint8_t x : {0, 0, 7, 0, 0, 0, 2}) b.push_back(x);
  return b;
}

class Cp : public LoginServer {
 protected:
  void SetUp() override {
    LoginServer::SetUp();
    api::httptsm::RegisterRoutes(*routes_);
    configs::EnvOpt o = configs::Get();
    o.TessimSignSercetkey = std::string(kSecret);
    o.TessimCpID = "cp1";
    ASSERT_TRUE(configs::Install(o));
    ASSERT_TRUE(configs::InitThirdPartyText("userfrom:\n  apple: 102\n  wechat: 101\n", "t.yaml"));
    api::httptsm::SetClockForTest([] { return kNow; });
    api::httptsm::SetWaitForTest(std::chrono::seconds(10));
    pf_.parent->Handle(20503, [this](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
      std::optional<gprotocol::Bytes> answer;
      {
        std::lock_guard lock(db_script_.mu);
        db_script_.requests.push_back(m);
        answer = db_script_.answer;
      }
      if (answer) (void)so->Send(platformsim::Peer::NewRouteReply(m, 20504, std::move(*answer)));
    });
  }
  void TearDown() override {
    api::httptsm::SetClockForTest(nullptr);
    LoginServer::TearDown();
  }
  void Answer(std::optional<gprotocol::Bytes> b) {
    std::lock_guard lock(db_script_.mu);
    db_script_.answer = std::move(b);
  }
  std::vector<gprotocol::Message> Requests() {
    std::lock_guard lock(db_script_.mu);
    return db_script_.requests;
  }
  // A signed request with a fresh nonce.
  std::string Signed(std::string_view action, std::string_view body, std::int64_t ts = kNow,
                     std::string_view cpid = "cp1") {
    const std::string q = "action=" + std::string(action) + "&cpid=" + std::string(cpid) +
                          "&nonce=n-" + std::to_string(++nonce_) + "&ts=" + std::to_string(ts);
    return q + "&sign=" + api::httptsm::Sign(api::httptsm::SignBase(q, body), kSecret);
  }
  Reply Call(std::string_view query, std::string_view body, std::uint16_t port = 0) {
    HttpClient c(loop_, port ? port : listeners_->WSPort());
    return c.Post("/tessim/login/cp?" + std::string(query), body);
  }

  DbScript db_script_;
  static inline std::atomic<int> nonce_{0};
};

TEST_F(Cp, SignatureVector) {
  const std::string q = "action=account-query&cpid=cp1&nonce=n-0001&ts=1767225600";
  const std::string base = api::httptsm::SignBase(q, kQueryBody);
  EXPECT_EQ(base, q + "\n41076ad6f08d4218cac0c69730805874ef33c5a3141e0b2b1487abad77ce73b1");
  EXPECT_EQ(api::httptsm::Sign(base, kSecret),
            "4260d8154776728ca3ad5c93ed01de170f36b8ed0d7ff286a33560a69e1fde83");
  Answer(QueryReply(0, u"Nick"));
  // The vector passes as sent; the same nonce a second time is refused.
  const std::string query = q + "&sign=4260D8154776728CA3AD5C93ED01DE170F36B8ED0D7FF286A33560A69E1FDE83";
  auto r = Call(query, kQueryBody);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("nick_name":"Nick")"), std::string::npos) << r.body;
  EXPECT_EQ(Call(query, kQueryBody).body, R"({"code":3,"msg":"err:sign","data":null})");
}

TEST_F(Cp, CallerCheckRefusesWithoutGoingUpstream) {
  logging::Capture cap;
  const std::string cpidErr = R"({"code":2,"msg":"err:cpid","data":null})";
  const std::string signErr = R"({"code":3,"msg":"err:sign","data":null})";
  const std::string actionErr = R"({"code":5,"msg":"err:action","data":null})";
  std::string good = Signed("account-query", kQueryBody);
  std::string noSign = good.substr(0, good.find("&sign="));
  std::string wrongSign = noSign + "&sign=" + std::string(64, '0');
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
  logging::Sync();
  EXPECT_EQ(cap.Text().find(std::string(kSecret)), std::string::npos);
  EXPECT_EQ(cap.Text().find(good.substr(good.find("&sign=") + 6)), std::string::npos);
}

TEST_F(Cp, AccountQueryEndToEnd) {
  logging::Capture cap;
  Answer(QueryReply(0, u"Nick"));
  for (std::uint16_t port : HttpPorts()) {
    auto r = Call(Signed("account-query", kQueryBody), kQueryBody, port);
    EXPECT_EQ(r.body,
              R"({"code":0,"msg":"","data":{"identifier":{"username":"A1","userfromid":102},)"
              R"("info":{"password_type":0,"password":"","reg_platform_type":0,)"
              R"("registered_at_time":0,"userid":0,"gender":0,"nick_name":"Nick","avatar":"",)"
              R"("phone":"","email":"","real_name":"","idcard":""}}})");
  }
  // The record: channel id, the name zero-filled to 128 bytes; a 200-byte name is cut.
  const std::string wx = R"({"credential_type":"wechat","credential_params":{"openid":"wxAbc"}})";
  Call(Signed("account-query", wx), wx);
  const std::string longName = "wx" + std::string(198, 'w');
  const std::string longBody =
      R"({"credential_type":"wechat","credential_params":{"openid":")" + longName + "\"}}";
  auto longReply = Call(Signed("account-query", longBody), longBody);
  EXPECT_NE(longReply.body.find("\"username\":\"" + longName + "\""), std::string::npos);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  gprotocol::Bytes wantWx(130, 0);
  wantWx[0] = 101;
  std::copy_n("wxAbc", 5, wantWx.begin() + 2);
  EXPECT_EQ(reqs[2].GetBody(), wantWx);
  ASSERT_EQ(reqs[3].GetBody().size(), 130u);
  EXPECT_EQ(std::string(reqs[3].GetBody().begin() + 2, reqs[3].GetBody().end()),
            longName.substr(0, 128));
  ASSERT_TRUE(reqs[0].GetRoute());
  EXPECT_EQ(reqs[0].GetRoute()->ServerType, 1);
  EXPECT_EQ(reqs[0].GetRoute()->ToServer, 0);

  // An upstream refusal, an unresolved credential, a cut body.
  Answer(QueryReply(2, u""));
  EXPECT_NE(Call(Signed("account-query", kQueryBody), kQueryBody).body.find(R"("nick_name":"")"),
            std::string::npos);
  const std::string nurk = R"({"credential_type":"nurk","credential_params":{"openid":"A1"}})";
  EXPECT_EQ(Call(Signed("account-query", nurk), nurk).body, R"({"code":0,"msg":"","data":null})");
  EXPECT_EQ(Requests().size(), 5u);
  Answer(gprotocol::Bytes(100, 0));
  EXPECT_EQ(Call(Signed("account-query", kQueryBody), kQueryBody).body,
            R"({"code":9,"msg":"unknow","data":null})");
  const std::string bad = R"({"credential_type":"apple"} x)";
  EXPECT_EQ(Call(Signed("account-query", bad), bad).body,
            R"({"code":6,"msg":"err:json.Unmarshal","data":null})");
  logging::Sync();
  // The verbatim credential is logged masked only.
  EXPECT_EQ(CountOf(cap, "accountQuery ThirdpartyData", "\"A1\""), 0u);
  EXPECT_EQ(CountOf(cap, "cp end", "A1"), 0u);
  EXPECT_GE(CountOf(cap, "cp end", "\\\"username\\\":\\\"***\\\""), 1u);
}

TEST_F(Cp, AccountQueryTimesOutAndFreesTheSlot) {
  api::httptsm::SetWaitForTest(std::chrono::milliseconds(50));
  Answer(std::nullopt);
  EXPECT_EQ(Call(Signed("account-query", kQueryBody), kQueryBody).body,
            R"({"code":13,"msg":"err:timeout","data":null})");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(server::ReplyChannelCount(reqs[0].GetRoute()->GUID), 0u);
}

TEST_F(Cp, AccountBind) {
  const std::string body = R"({"identifier":{"username":"bob","userfromid":102}})";
  Answer(gprotocol::Bytes{1, 0, 0, 0, 9});
  // "action" twice: the first counts.
  auto q = Signed("account-bind", body);
  EXPECT_EQ(Call(q + "&action=account-query", body).body,
            R"({"code":0,"msg":"","data":{"userid":1}})");
  Answer(gprotocol::Bytes{1, 0, 0});
  EXPECT_EQ(Call(Signed("account-bind", body), body).body,
            R"({"code":9,"msg":"unknow","data":null})");
  const std::string unmarshal = R"({"code":6,"msg":"err:json.Unmarshal","data":null})";
  for (std::string b : {std::string(R"({"identifier":{"username":"bob","userfromid":70000}})"),
                        std::string(R"({"identifier":{"username":"","userfromid":5}})"),
                        std::string("null"), std::string(R"({"IDENTIFIER":{"USERNAME":"b"}})")}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(Call(Signed("account-bind", b), b).body, unmarshal);
  }
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].GetBody()[0], 102);
}

}  // namespace
}  // namespace logintest
