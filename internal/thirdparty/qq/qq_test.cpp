/*
 * Drives the QQ mini game adapter through a test harness whose fake HTTP server stands in for the
 * code-to-session service. The first test runs a table of queries over the openid shortcut, the
 * code exchange and the refusals. The second seals user data under the session key that the fake
 * exchange returns and checks which source supplies which result field. The last runs the
 * after-login hook against a Redis server and reads back what it stored. The fixture configures
 * the adapter before the test body runs, and the Redis test also has to install its client before
 * the login.
 */
#include "internal/thirdparty/qq/qq.h"

#include <gtest/gtest.h>

#include "internal/env/redis/await.h"
#include "internal/env/redis/client.h"
#include "internal/pkg/runtime/io.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/thirdparty/testkit/minigame.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "tests/support/redis_server.h"
#include "utils/codec.h"

namespace thirdparty::qq {
namespace {

using env::redis::Await;
using testkit::B64;
using testkit::Call;
using testkit::Row;
using testkit::SealMiniGameData;
using testsupport::HttpReply;

// Both constants are 16 characters, the AES block size. The key travels in base64 inside the faked
// exchange reply, so the adapter must decode it before it can decrypt.
constexpr char kSessionKey[] = "qq-session-key16";
constexpr char kIV[] = "iv-of-16-bytes!!";

// Needed for base64 values: a bare + in a query would be read back as a space.
std::string Q(std::string_view v) { return utils::QueryEscape(v); }
// Builds the expected account name. The openid passed in must already carry the ios prefix where
// one applies, since the prefix is hashed too.
std::string Qq(std::string_view openid) { return "qq" + utils::Md5Sum(openid); }

class QqTest : public ::testing::Test {
 protected:
  // The two userfrom numbers differ on purpose: a result of 135 shows that the mobileqq id was
  // taken, not 134. App 7 is the sole entry, which makes appID 8 the missing-entry case. Its id q7
  // differs from the appid in the queries, so the expected request target shows which of them is
  // sent.
  void SetUp() override {
    ASSERT_TRUE(h.Configure("userfrom:\n  qq: 134\n  mobileqq: 135\n"
                            "qq:\n"
                            "  code2session_url: {fake}/sns/jscode2session?appid=%s&secret=%s"
                            "&js_code=%s&grant_type=authorization_code\n"
                            "  apps:\n    7: {id: q7, secret: qq-secret-7}\n"));
  }
  testkit::AdapterHarness h;
};

// An openid in the query decides the login without a request, even when a code is present.
// Otherwise the code is exchanged, and a missing parameter or app entry must fail before the
// service is called.
TEST_F(QqTest, ShortCutAndCodeExchange) {
  const std::string sk = B64(kSessionKey);
  // The session key is spliced in as base64, whose alphabet needs no JSON escaping.
  const HttpReply exchange{
      .body = R"({"errcode":0,"openid":"o1","session_key":")" + sk + R"(","unionid":"u1"})"};
  // A want names the fields its row is about. In the code row, c%261 decodes to c&1 and 1101%23x
  // to 1101#x; both must be escaped again, or the & would start a new parameter and the # would
  // cut the target short. With ios=1 the openid o1 becomes ioso1 and the account name is hashed
  // from that, while ios=true leaves o1 alone. Sex 2 gives 0, but a missing or non-numeric sex
  // gives 1.
  const std::vector<Row> rows = {
      {.name = "openid with code", .key = "qq", .query = "openid=o9&code=c1", .appID = 7,
       .noCall = true,
       .want = {.UserName = Qq("o9"), .OpenID = "o9", .UserFrom = 135, .AfterLogin = false}},
      {.name = "ios on an openid login changes nothing", .key = "qq", .query = "openid=o9&ios=1",
       .appID = 7, .noCall = true, .want = {.UserName = Qq("o9"), .OpenID = "o9"}},
      {.name = "code", .key = "qq",
       .query = "code=c%261&appid=1101%23x&nickname=Nick&avatarUrl=http://a/1&sex=1", .appID = 7,
       .reply = exchange,
       .call = Call{.method = "GET",
                    .target = "/sns/jscode2session?appid=1101%23x&secret=qq-secret-7"
                              "&js_code=c%261&grant_type=authorization_code"},
       .want = {.UserName = Qq("o1"), .OpenID = "o1", .UnionID = "u1", .Sex = 1,
                .AvatarURL = "http://a/1", .NickName = "Nick", .UserFrom = 135,
                .AfterLogin = true}},
      {.name = "ios", .key = "qq", .query = "code=c1&appid=a&ios=1", .appID = 7,
       .reply = exchange, .want = {.UserName = Qq("ioso1"), .OpenID = "ioso1"}},
      {.name = "ios must be 1", .key = "qq", .query = "code=c1&appid=a&ios=true", .appID = 7,
       .reply = exchange, .want = {.OpenID = "o1"}},
      {.name = "sex 2", .key = "qq", .query = "code=c1&appid=a&sex=2", .appID = 7,
       .reply = exchange, .want = {.Sex = 0}},
      {.name = "no sex", .key = "qq", .query = "code=c1&appid=a", .appID = 7, .reply = exchange,
       .want = {.Sex = 1}},
      {.name = "sex not a number", .key = "qq", .query = "code=c1&appid=a&sex=f", .appID = 7,
       .reply = exchange, .want = {.Sex = 1}},
      {.name = "qq refusal", .key = "qq", .query = "code=c1&appid=a", .appID = 7,
       .reply = HttpReply{.body = R"({"errcode":1,"errmsg":"bad code"})"},
       .want = {.Err = "get userinfo error: get userinfo failed, code: 1, msg: bad code",
                .Msg = ""}},
      {.name = "no openid", .key = "qq", .query = "code=c1&appid=a", .appID = 7,
       .reply = HttpReply{.body = R"({"errcode":0,"session_key":")" + sk + R"("})"},
       .want = {.ErrHas = "openid is empty", .Msg = ""}},
      {.name = "server error", .key = "qq", .query = "code=c1&appid=a", .appID = 7,
       .reply = HttpReply{.status = 500, .body = "down"},
       .want = {.ErrHas = "get userinfo error: get failed", .Msg = ""}},
      {.name = "not JSON", .key = "qq", .query = "code=c1&appid=a", .appID = 7,
       .reply = HttpReply{.body = "<html>"},
       .want = {.ErrHas = "get userinfo error: unmarshal error: ", .Msg = ""}},
      {.name = "no app entry", .key = "qq", .query = "code=c1&appid=a", .appID = 8,
       .noCall = true,
       .want = {.Err = "get userinfo error: get qq appinfo failed, appid: 8", .Msg = ""}},
      {.name = "no appid", .key = "qq", .query = "code=c1", .appID = 7, .noCall = true,
       .want = {.Err = "param(appid) is required", .Msg = ""}},
      {.name = "neither", .key = "qq", .query = "code=&openid=", .appID = 7, .noCall = true,
       .want = {.Err = "param(code) or param(openid) is required", .Msg = ""}},
  };
  testkit::RunRows(h, rows);
  // The secret is part of the request URL, so logging a filled URL, for instance after the 500
  // reply, would break this check.
  EXPECT_EQ(h.LogText().find("qq-secret-7"), std::string::npos);
}

// Bad user data does not fail the login: the ids of the exchange stand, the trouble is logged, and
// the fields that could not be read stay empty.
TEST_F(QqTest, EncryptedUserData) {
  const std::string sk = B64(kSessionKey);
  const HttpReply exchange{
      .body = R"({"errcode":0,"openid":"o1","session_key":")" + sk + R"(","unionid":"u1"})"};
  // Sealing uses kIV whatever iv is passed; the argument changes just the iv sent along. The
  // 15-byte case therefore fails on the iv's length and not on the sealed data. The nickname
  // Client is there to show that it does not replace a missing nickName.
  auto enc = [](const std::string& plain, std::string_view iv = kIV) {
    return "code=c1&appid=a&nickname=Client&encryptedData=" +
           Q(SealMiniGameData(plain, kSessionKey, kIV)) + "&iv=" + Q(B64(iv));
  };
  // Values differ from those of the exchange and the query, so a result reveals its source: u2
  // against u1, Data against Client.
  const std::string full =
      R"({"openId":"o1","unionId":"u2","nickName":"Data","province":"P","city":"C",)"
      R"("avatarUrl":"http://a/2","gender":2})";
  struct Case {
    const char* name;
    HttpReply reply;
    std::string query;
    testkit::Want want;
    std::string logged;  // a line the login must have written, "" for none
  };
  // The exchange's unionid wins over the one in the data, which fills in when the exchange has
  // none. With openId x9 in the data the login stays on o1, yet nickname and gender are still
  // taken from the data. A gender sent as the text "2" is not converted and ends as 0.
  const Case cases[] = {
      {"good data", exchange, enc(full),
       {.UserName = Qq("o1"), .OpenID = "o1", .UnionID = "u1", .Sex = 2,
        .AvatarURL = "http://a/2", .NickName = "Data", .AfterLogin = false},
       ""},
      {"unionid from the data",
       {.body = R"({"errcode":0,"openid":"o1","session_key":")" + sk + R"("})"}, enc(full),
       {.UnionID = "u2"}, ""},
      {"15-byte iv", exchange, enc(full, "iv-of-15-bytes!"),
       {.OpenID = "o1", .UnionID = "u1", .Sex = 0, .NickName = "", .AfterLogin = false},
       "QQ AESDecode error: IV length must equal block size"},
      {"differing openId", exchange,
       enc(R"({"openId":"x9","unionId":"u2","nickName":"Data","gender":1})"),
       {.UserName = Qq("o1"), .OpenID = "o1", .Sex = 1, .NickName = "Data"},
       "decrypted openid differs from code2session"},
      {"missing fields", exchange, enc(R"({"openId":"o1","gender":"2"})"),
       {.OpenID = "o1", .UnionID = "u1", .Sex = 0, .NickName = ""},
       "get gender failed, error: gender: not an integer"},
      {"not JSON", exchange, enc("garbage"), {.OpenID = "o1", .NickName = ""},
       "get openid error: "},
  };
  for (const auto& c : cases) {
    h.Fake().Route("GET", "/sns/jscode2session", c.reply);
    // Without this, a line logged by an earlier case could satisfy the search below.
    h.ClearLog();
    auto got = h.Verify("qq", {.query = c.query, .appID = 7});
    testkit::ExpectOutcome(c.name, got, c.want);
    if (!c.logged.empty()) {
      EXPECT_NE(h.LogText().find(c.logged), std::string::npos) << c.name << "\n" << h.LogText();
    }
    // The session key must stay out of the log on the failing paths as well, where decryption
    // errors are written.
    EXPECT_EQ(h.LogText().find(sk), std::string::npos) << c.name;
  }
}

// The hook must work from the result handed to it, not from a copy kept since Verify, because the
// caller may alter the nickname in between.
TEST_F(QqTest, HookStoresTheNicknameTheCallerHolds) {
  testsupport::RedisServer server;
  auto client =
      Await(env::redis::Client::Open({.addr = server.address()}, runtime::Io().executor()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  SetBusinessRedis(*client);

  const std::string sk = B64(kSessionKey);
  // This reply has no errcode, and the login is still expected to succeed.
  h.Fake().Route("GET", "/sns/jscode2session",
                 HttpReply{.body = R"({"openid":"o1","session_key":")" + sk + R"("})"});
  auto got = h.Verify("qq", {.query = "code=c1&appid=a&nickname=Raw%20Name", .appID = 7});
  ASSERT_TRUE(got.has_value()) << got.error().err.message();
  // The hook is present here because the query carries no encrypted data; the good data case above
  // expects none.
  ASSERT_TRUE(got->AfterLogin);
  Result cleaned = *got;
  cleaned.NickName = "Clean";  // what the caller made of it after Verify
  Await(got->AfterLogin(5151, cleaned));
  // Replies are compared in Redis wire form: $5 is the byte length of Clean. Raw Name here would
  // mean that the hook ignored its argument.
  EXPECT_EQ(server.Command({"HGET", "user_5151", "nickname"}).value_or("?"), "$5\r\nClean\r\n");
  // The key is stored as received, in base64: 16 bytes make 24 characters, so the reply starts
  // with $24.
  EXPECT_EQ(server.Command({"HGET", "user_5151", "min_session_key"}).value_or("?"),
            "$" + std::to_string(sk.size()) + "\r\n" + sk + "\r\n");
  // TTL answers with an integer such as :86400, hence the skipped colon; stoi stops at the line
  // ending. A key without expiry gives -1 and a missing key -2, and both fail the bound, which
  // lies 400 seconds below a full day.
  auto ttl = server.Command({"TTL", "user_5151"}).value_or("?");
  ASSERT_TRUE(ttl.starts_with(":")) << ttl;
  EXPECT_GT(std::stoi(ttl.substr(1)), 86000);
  // The business client is shared state outside the fixture, so it is taken out before the client
  // closes and the local server goes away.
  SetBusinessRedis(nullptr);
  (*client)->Close();
}

}  // namespace
}  // namespace thirdparty::qq
