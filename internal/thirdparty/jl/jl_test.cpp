// The jl adapter: the client's MD5 signature, then a fake user-info service that recomputes
// the request's signature from the form it received.
#include "internal/thirdparty/jl/jl.h"

#include <gtest/gtest.h>

#include <cctype>

#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/md5.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// Builds the YAML for one login set-up. The two addresses differ in path, so a test can tell from
// the path which entry served the login.
std::string JlConfig(bool allowTest) {
  return std::string("userfrom:\n  jl: 119\njl:\n  third_id: tp9\n  app_key: jl-key\n") +
         "  allow_test_endpoints: " + (allowTest ? "true" : "false") +
         "\n  userinfo_url:\n    g1: {fake}/g1/user\n    test: {fake}/test/user\n";
}

// The query of a login of `uid` in game g1, signed as the client does over `isTestSigned`
// ("" leaves "is_test" out of the request but signs "0"; "-" signs "is_test=" empty).
std::string SignedQuery(std::string_view uid, std::string_view isTest,
                        std::string_view isTestSigned) {
  // The signed text takes the flag from isTestSigned and the query from isTest, so a case can make
  // the two disagree. The uid is signed raw but escaped in the query, because the adapter signs
  // the decoded value.
  const std::string text =
      "appkey=jl-key&game_id=g1&is_test=" + std::string(isTestSigned) + "&uid=" + std::string(uid);
  std::string q = "uid=" + utils::QueryEscape(uid) + "&game_id=g1&sign=" + Md5Hex(text);
  if (!isTest.empty()) q += "&is_test=" + std::string(isTest);
  return q;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Plays the service's side: it rebuilds the signed text from the form, answers 403 on a mismatch,
// and otherwise lets the uid choose the reply. Uids without a case of their own get the last one,
// an accepted player with an empty name.
HttpReply UserInfoFake(const HttpRequest& req) {
  const auto form = utils::ParseQuery(req.body).values;
  // Gives the first value of a form field, or an empty string if it is absent, so a missing field
  // fails the checks below without a crash.
  auto first = [&](const char* k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second.front();
  };
  const std::string uid = first("uid");
  const std::string text = "appkey=jl-key&game_id=" + first("game_id") +
                           "&randstr=" + first("randstr") + "&thirdid=" + first("thirdid") +
                           "&uid=" + uid;
  // Exactly five fields without an appkey shows that the key is not sent. Current Unix time in
  // nanoseconds has 19 digits, so a shorter randstr would mean a coarser clock.
  if (req.method != "POST" || form.size() != 5 || form.contains("appkey") ||
      first("thirdid") != "tp9" || first("randstr").size() < 19 ||
      req.Header("Content-Type") != "application/x-www-form-urlencoded" ||
      first("sign") != Md5Hex(text)) {
    return {.status = 403, .body = "bad sign"};
  }
  // These replies cover the branches after decoding: status 0 for a refusal, genders 0, 1 and 2
  // for the sex mapping, and a quoted gender for a type error.
  if (uid == "refused") return {.body = R"({"status":0,"errorcode":"e","errorinfo":"i"})"};
  if (uid == "named") return {.body = R"({"status":1,"name":"N","avatar":"a","gender":0})"};
  if (uid == "g2") return {.body = R"({"status":1,"gender":2})"};
  if (uid == "badgender") return {.body = R"({"status":1,"gender":"1"})"};
  return {.body = R"({"status":1,"name":"","avatar":"a","gender":1})"};
}

// Both routes share one fake, so the path reached is what tells the game's entry from the test
// entry. PathOf runs a login, leaves its outcome in last and returns that path, or an empty string
// when no request went out.
class JlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Fake().Route("POST", "/g1/user", UserInfoFake);
    h.Fake().Route("POST", "/test/user", UserInfoFake);
  }
  std::string PathOf(std::string_view query) { return PathOfLogin(h, "jl", query, last); }
  AdapterHarness h;
  VerifyResult last;
};

TEST_F(JlTest, ClientSignatureThenSignedPost) {
  ASSERT_TRUE(h.Configure(JlConfig(false)));
  // The account digest is over the decoded uid "u 1", with its space, which also proves that the
  // escaping in the query was undone.
  const std::string u1 = "jl" + Md5Hex("u 1");
  const std::string plain = SignedQuery("u1", "", "0");
  // The default path says the service was reached; a case that must fail before the request sets
  // it to an empty string.
  struct Case {
    std::string name, query;
    Want want;
    std::string path = "/g1/user";
  };
  // Two groups need care. A signature over "is_test=" fails whether the flag is absent or sent
  // empty, since the adapter signs "0" for both. With "&uid=u2" appended, the first uid counts for
  // signature and account alike, so the login is still u1's and the second value gains nothing.
  const std::vector<Case> cases = {
      {"accepted",
       SignedQuery("u 1", "", "0"),
       {.UserName = u1, .OpenID = "", .Sex = 0, .AvatarURL = "a", .NickName = u1, .UserFrom = 0}},
      {"upper-case sign",
       "uid=u1&game_id=g1&sign=" + Upper(Md5Hex("appkey=jl-key&game_id=g1&is_test=0&uid=u1")),
       {.UserName = "jl" + Md5Hex("u1")}},
      {"is_test 2 uses the game's entry", SignedQuery("u1", "2", "2"), {.Sex = 0}},
      {"name and gender 0", SignedQuery("named", "", "0"), {.Sex = 1, .NickName = "N"}},
      {"gender 2", SignedQuery("g2", "", "0"), {.Sex = 1}},
      {"gender as text", SignedQuery("badgender", "", "0"), {.ErrHas = "unmarshal error: "}},
      {"refused",
       SignedQuery("refused", "", "0"),
       {.Err = "get userinfo failed, code: e, msg: i", .Msg = RefusalMsg(0)}},
      {"signed is_test empty", SignedQuery("u1", "", ""), {.Err = "sign mismatch"}, ""},
      {"signed is_test empty, sent empty",
       SignedQuery("u1", "", "") + "&is_test=",
       {.Err = "sign mismatch"},
       ""},
      {"sign of another uid", plain + "&uid=u2", {.UserName = "jl" + Md5Hex("u1")}},
      {"no sign", "uid=u1&game_id=g1", {.Err = "sign mismatch", .Msg = ""}, ""},
      {"no uid", "game_id=g1&sign=x", {.Err = "param(uid) is required"}, ""},
      {"no game_id", "uid=u1&sign=x", {.Err = "param(game_id) is required"}, ""},
      {"unknown game",
       "uid=u1&game_id=g7&sign=" + Md5Hex("appkey=jl-key&game_id=g7&is_test=0&uid=u1"),
       {.Err = "get appinfo failed, gameid: g7"},
       ""},
  };
  for (const auto& c : cases) {
    // PathOf fills last, so it has to run before the outcome is compared.
    EXPECT_EQ(PathOf(c.query), c.path) << c.name;
    ExpectOutcome(c.name, last, c.want);
  }
  // The form at a fixed clock: randstr is the Unix time in nanoseconds, appkey signs unsent.
  SetWallClockForTest(
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789)));
  EXPECT_EQ(PathOf(plain), "/g1/user");
  // The empty value ends the fixed time, so later logins see the running clock again.
  SetWallClockForTest({});
  const std::string sign =
      Md5Hex("appkey=jl-key&game_id=g1&randstr=1700000000123456789&thirdid=tp9&uid=u1");
  // The exact body pins the field order and shows that the key, although part of the signed text,
  // is not in the form.
  EXPECT_EQ(h.Fake().Requests().at(0).body,
            "game_id=g1&randstr=1700000000123456789&sign=" + sign + "&thirdid=tp9&uid=u1");
}

// Crosses the setting with the flag: "1" reaches the test entry when allowed, while "2" or no flag
// stays with the game's entry.
TEST_F(JlTest, TestEntryOnlyWhenAllowed) {
  struct Case {
    bool allow;
    std::string query, path;
  };
  const Case cases[] = {
      {false, SignedQuery("u1", "1", "1"), "/g1/user"},
      {true, SignedQuery("u1", "1", "1"), "/test/user"},
      {true, SignedQuery("u1", "2", "2"), "/g1/user"},
      {true, SignedQuery("u1", "", "0"), "/g1/user"},
  };
  for (const auto& c : cases) {
    // The setting is read at configuration, so each case loads its own section before the login.
    ASSERT_TRUE(h.Configure(JlConfig(c.allow)));
    EXPECT_EQ(PathOf(c.query), c.path) << c.allow << " " << c.query;
    EXPECT_TRUE(last.has_value()) << c.query;
  }
  // A test login whatever the game, when allowed: an unknown game is served by "test".
  ASSERT_TRUE(h.Configure(JlConfig(true)));
  // Game g7 has no entry of its own, so reaching the test path shows that the game lookup was
  // skipped.
  const std::string g7 =
      "uid=u1&game_id=g7&is_test=1&sign=" + Md5Hex("appkey=jl-key&game_id=g7&is_test=1&uid=u1");
  EXPECT_EQ(PathOf(g7), "/test/user");
}

TEST_F(JlTest, UnloadedSectionAndFailedPost) {
  // This must precede Configure in this test: the entity is still absent, so a correctly signed
  // login stops without a request.
  EXPECT_EQ(PathOf(SignedQuery("u1", "", "0")), "");
  ExpectOutcome("no section", last, {.Err = "get appinfo failed"});

  // No route is registered for /down, so the post fails; the query in its address is there to show
  // that the error text drops it.
  ASSERT_TRUE(
      h.Configure("jl:\n  third_id: tp9\n  app_key: jl-key\n"
                  "  userinfo_url: {g1: \"{fake}/down?k=v\"}\n"));
  auto got = h.Verify("jl", SignedQuery("u1", "", "0"));
  ASSERT_FALSE(got.has_value());
  const std::string err = got.error().err.message();
  EXPECT_TRUE(err.starts_with("post url: " + h.Fake().BaseUrl() + "/down, params: game_id=g1&"))
      << err;
  // The sign is masked in place while its neighbours stay readable.
  EXPECT_NE(err.find("&sign=***&thirdid=tp9&uid=u1, error: "), std::string::npos) << err;
  // The key is part of the signed text, so this guards against that text leaking into the error.
  EXPECT_EQ(err.find("jl-key"), std::string::npos) << err;
}

}  // namespace
}  // namespace thirdparty::testkit
