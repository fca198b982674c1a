// The kayou, laiyouxi and letu adapters against a game-centre fake that recomputes every
// signature from the fields it received.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/md5.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// The tests hold the wall clock at this second, which makes tnow, the signatures and the error
// texts exact strings.
constexpr std::int64_t kNow = 1700000000;

// The first value of key, or an empty string when the key is absent, so a field the adapter forgot
// fails its comparison instead of reading past the map's end.
std::string One(const utils::QueryValues& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second.front();
}

// The openid selects the reply, so a table row picks its scenario through the login parameters
// alone. Ids not listed here, such as f1 or u1, get the complete profile with sex 2.
HttpReply Profile(std::string_view openid) {
  if (openid == "refused") return {.body = R"({"status":3})"};
  if (openid == "nonick") return {.body = R"({"status":0,"data":{"nick":"","head":"h","sex":1}})"};
  // The sex is a JSON string here, which the kayou row expects to be a decoding error and not a
  // silent 2.
  if (openid == "textsex") return {.body = R"({"status":0,"data":{"sex":"2"}})"};
  // A failure in another shape than the API's: no status to accept.
  if (openid == "nostatus") return {.body = R"({"msg":"token expired","data":{"nick":"n"}})"};
  // The key is present but holds null; the wanted error is the same as for an absent status.
  if (openid == "nullstatus") return {.body = R"({"status":null,"data":{"nick":"n"}})"};
  return {.body = R"({"status":0,"data":{"nick":"n","head":"h","sex":2}})"};
}

// The game centre of one entry: the path's last segment names the entry, whose application
// id is "<channel>-<entry>"; laiyouxi's sign covers the token and "<entry>-secret" too.
HttpReply GameCentre(const HttpRequest& req, bool withToken) {
  // withToken is false for kayou and true for laiyouxi. Everything checked below comes from the
  // decoded form, except the entry name, which is taken from the path.
  const auto f = utils::ParseQuery(req.body).values;
  // For "/lyx/release" this is "release", which makes the expected id "lyx-release" and the secret
  // "release-secret".
  const std::string entry = req.path.substr(req.path.rfind('/') + 1);
  const std::string appid = (withToken ? "lyx-" : "ky-") + entry;
  // The signed text in its fixed order. For kayou's release entry and openid f1 it reads
  // "ky-release1001f111700000000".
  std::string text = One(f, "appid") + "1001" + One(f, "openid") + "1" + One(f, "tnow");
  if (withToken) text += One(f, "token") + entry + "-secret";
  // A mismatch gives a 403, so a wrong field or signature shows up as a failed login in the test.
  // The token must be filled for laiyouxi and must not be sent at all for kayou.
  if (req.Header("Content-Type") != "application/x-www-form-urlencoded" ||
      One(f, "com") != "1001" || One(f, "task") != "1" || One(f, "appid") != appid ||
      One(f, "tnow") != std::to_string(kNow) || One(f, "sign") != Md5Hex(text) ||
      (withToken ? One(f, "token").empty() : f.contains("token"))) {
    return {.status = 403, .body = "bad sign"};
  }
  return Profile(One(f, "openid"));
}

// Unlike GameCentre this looks at no signature, only at the method, the appid and the presence of
// a token. Its refusal hangs on the token, so a row can be refused with an openid that is
// otherwise accepted.
HttpReply Letu(const HttpRequest& req) {
  const auto q = utils::ParseQuery(req.query).values;
  if (req.method != "GET" || One(q, "appid") != "200002" || One(q, "token").empty()) {
    return {.status = 403, .body = "bad request"};
  }
  if (One(q, "token") == "refused") return {.body = R"({"status":5,"msg":"m"})"};
  return Profile(One(q, "openid"));
}

// The text goes through two substitutions: fmt fills {0} and {1} and halves the doubled braces,
// which leaves {fake} for the harness. Entries are incomplete on purpose: kayou's release and abc
// have no secret and must still work, while noappid has no appid and must be refused. An empty
// lyxReleaseSecret makes laiyouxi's release entry incomplete as well.
std::string Config(bool allowTest, std::string_view lyxReleaseSecret) {
  return fmt::format(
      "userfrom:\n  kayou: 120\n  laiyouxi: 123\n  letu: 125\n"
      "kayou:\n  allow_test_endpoints: {0}\n  appinfos:\n"
      "    debug: {{pro_url: \"{{fake}}/kayou/debug\", appid: ky-debug, secret: ks}}\n"
      "    release: {{pro_url: \"{{fake}}/kayou/release\", appid: ky-release}}\n"
      "    abc: {{pro_url: \"{{fake}}/kayou/abc\", appid: ky-abc}}\n"
      "    noappid: {{pro_url: \"{{fake}}/kayou/noappid?k=v\", secret: ky-hidden}}\n"
      "laiyouxi:\n  allow_test_endpoints: {0}\n"
      "  debug: {{pro_url: \"{{fake}}/lyx/debug\", app_id: lyx-debug, secret: debug-secret}}\n"
      "  release: {{pro_url: \"{{fake}}/lyx/release\", app_id: lyx-release, secret: \"{1}\"}}\n"
      "letu:\n  userinfo_url: \"{{fake}}/letu/user\"\n",
      allowTest, lyxReleaseSecret);
}

// GoogleTest builds a new fixture for each test, so requests, logs and settings do not carry over.
// Configure is left to the tests because they need different flags and secrets.
class GameCentreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWallClockForTest(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    // Each route tells GameCentre which rules apply. There is no route for /kayou/noappid, as the
    // refusal wanted for that entry comes from its settings.
    h.Fake().Route("POST", "/kayou/debug", [](const HttpRequest& r) { return GameCentre(r, false); });
    h.Fake().Route("POST", "/kayou/release",
                   [](const HttpRequest& r) { return GameCentre(r, false); });
    h.Fake().Route("POST", "/kayou/abc", [](const HttpRequest& r) { return GameCentre(r, false); });
    h.Fake().Route("POST", "/lyx/debug", [](const HttpRequest& r) { return GameCentre(r, true); });
    h.Fake().Route("POST", "/lyx/release", [](const HttpRequest& r) { return GameCentre(r, true); });
    h.Fake().Route("GET", "/letu/user", Letu);
  }
  // Lifts the fixed time again, so that tests running later in the same process are not left at
  // kNow.
  void TearDown() override { SetWallClockForTest({}); }

  // The path the one request of the last login went to.
  std::string LastPath() {
    // With no request or several, the result is a text such as "0 requests". It equals no path, so
    // the comparison fails and shows the count.
    const auto seen = h.Fake().Requests();
    return seen.size() == 1 ? seen[0].path : fmt::format("{} requests", seen.size());
  }

  AdapterHarness h;
};

// Pins how channel and is_debug choose an entry. For kayou a named channel wins over is_debug;
// without one, is_debug=1 means release, while "true" or no value means debug. For laiyouxi 1
// means release, and 0 or no value means debug. With test endpoints off, each choice of debug
// becomes release, even an explicit channel=debug, and abc is unaffected.
TEST_F(GameCentreTest, EntryChoiceWithAndWithoutTestEndpoints) {
  struct Case {
    std::string key;
    std::string query;
    std::string allowed;  // the entry with allow_test_endpoints true
    std::string guarded;  // and false
  };
  const Case cases[] = {
      {"kayou", "fid=f1&channel=abc&is_debug=1", "/kayou/abc", "/kayou/abc"},
      {"kayou", "fid=f1&channel=abc", "/kayou/abc", "/kayou/abc"},
      {"kayou", "fid=f1&is_debug=1", "/kayou/release", "/kayou/release"},
      {"kayou", "fid=f1&is_debug=true", "/kayou/debug", "/kayou/release"},
      {"kayou", "fid=f1", "/kayou/debug", "/kayou/release"},
      {"kayou", "fid=f1&channel=debug&is_debug=1", "/kayou/debug", "/kayou/release"},
      {"laiyouxi", "uid=u1&usertoken=t1&is_debug=1", "/lyx/release", "/lyx/release"},
      {"laiyouxi", "uid=u1&usertoken=t1&is_debug=0", "/lyx/debug", "/lyx/release"},
      {"laiyouxi", "uid=u1&usertoken=t1", "/lyx/debug", "/lyx/release"},
  };
  for (bool allow : {true, false}) {
    // Reconfigures the same harness for the second pass, so the flag must take effect on a
    // repeated Config too.
    ASSERT_TRUE(h.Configure(Config(allow, "release-secret")));
    for (const auto& c : cases) {
      const std::string name = fmt::format("{} {} allow={}", c.key, c.query, allow);
      // LastPath accepts exactly one recorded request, so those of the previous case have to go
      // first.
      h.Fake().ClearRequests();
      auto got = h.Verify(c.key, c.query);
      // The message after << is evaluated only when the expectation fails, so got.error() is not
      // reached on a successful login.
      EXPECT_TRUE(got.has_value()) << name << ": " << got.error().err.message();
      EXPECT_EQ(LastPath(), allow ? c.allowed : c.guarded) << name;
    }
  }
}

TEST_F(GameCentreTest, RepliesAndRefusals) {
  // Test endpoints are off, which is why rows that name no channel expect the release entry in
  // their URLs.
  ASSERT_TRUE(h.Configure(Config(false, "release-secret")));
  const std::string base = h.Fake().BaseUrl();
  struct Case {
    std::string name;
    std::string key;
    std::string query;
    Want want;
  };
  // In the wanted texts "{3 {  0}}" is status 3 followed by an empty profile: two blank strings
  // and sex 0. A missing or null status must not pass for 0, the accepted value. The noappid text
  // shows neither the configured secret nor the URL's ?k=v. The channels also differ: kayou
  // replaces an empty nickname with the user name, while letu keeps it empty and reports no
  // OpenID.
  const Case cases[] = {
      {"kayou accepted", "kayou", "fid=f1",
       {.UserName = "kayouf1", .OpenID = "f1", .Sex = 2, .AvatarURL = "h", .NickName = "n",
        .UserFrom = 0, .AfterLogin = false}},
      {"kayou without a nickname", "kayou", "fid=nonick",
       {.Sex = 1, .NickName = "kayounonick"}},
      {"kayou refused", "kayou", "fid=refused",
       {.Err = "url: " + base + "/kayou/release, data: appid=ky-release&com=1001&openid=refused"
               "&sign=***&task=1&tnow=1700000000, result: {3 {  0}}",
        .Msg = RefusalMsg(3)}},
      {"kayou sex as a text", "kayou", "fid=textsex", {.ErrHas = "unmarshal error: ", .Msg = ""}},
      {"kayou entry without appid", "kayou", "fid=f1&channel=noappid",
       {.Err = "get appinfo failed, channel: noappid, appinfo: {" + base + "/kayou/noappid }",
        .Msg = ""}},
      {"kayou unknown entry", "kayou", "fid=f1&channel=zzz",
       {.Err = "get appinfo failed, channel: zzz, appinfo: <nil>"}},
      {"kayou no fid", "kayou", "channel=abc", {.Err = "param(fid) is required"}},
      {"kayou reply without status", "kayou", "fid=nostatus",
       {.Err = "unmarshal error: status: missing", .Msg = ""}},
      {"kayou reply with a null status", "kayou", "fid=nullstatus",
       {.Err = "unmarshal error: status: missing", .Msg = ""}},
      {"laiyouxi accepted", "laiyouxi", "uid=u1&usertoken=t1",
       {.UserName = "laiyouxiu1", .OpenID = "u1", .Sex = 2, .AvatarURL = "h", .NickName = "n"}},
      {"laiyouxi refused", "laiyouxi", "uid=refused&usertoken=lyx-user-token",
       {.Err = "url: " + base + "/lyx/release, data: appid=lyx-release&com=1001&openid=refused"
               "&sign=***&task=1&tnow=1700000000&token=***, result: {3 {  0}}",
        .Msg = RefusalMsg(3)}},
      {"laiyouxi reply without status", "laiyouxi", "uid=nostatus&usertoken=t1",
       {.Err = "unmarshal error: status: missing", .Msg = ""}},
      {"laiyouxi no uid", "laiyouxi", "usertoken=t1", {.Err = "param(uid) is required"}},
      {"laiyouxi no token", "laiyouxi", "uid=u1", {.Err = "param(usertoken) is required"}},
      {"letu accepted", "letu", "openid=o1&token=t1",
       {.UserName = "letu-o1", .OpenID = "", .Sex = 2, .AvatarURL = "h", .NickName = "n"}},
      {"letu empty nickname stays empty", "letu", "openid=nonick&token=t1",
       {.UserName = "letu-nonick", .NickName = ""}},
      {"letu refused", "letu", "openid=o1&token=refused",
       {.Err = "verify letu failed, code: 5, msg: m", .Msg = RefusalMsg(5)}},
      {"letu reply without status", "letu", "openid=nostatus&token=t1",
       {.Err = "unmarshal error: status: missing", .Msg = ""}},
      {"letu no token", "letu", "openid=o1", {.Err = "param(token) is required"}},
      {"letu no openid", "letu", "token=t1", {.Err = "params(openid) is required"}},
  };
  for (const auto& c : cases) ExpectOutcome(c.key + ": " + c.name, h.Verify(c.key, c.query), c.want);
}

TEST_F(GameCentreTest, SignaturesAndWireForms) {
  // The release entry is the one in use here, so the signature below starts with ky-release.
  ASSERT_TRUE(h.Configure(Config(false, "release-secret")));
  // kayou at time T signs appid, "1001", fid, "1" and T, joined without separators.
  ASSERT_TRUE(h.Verify("kayou", "fid=F%201").has_value());
  auto seen = h.Fake().Requests();
  // Fatal on purpose, since seen[0] is read next and must exist.
  ASSERT_EQ(seen.size(), 1u);
  auto form = utils::ParseQuery(seen[0].body).values;
  // The fid F%201 is decoded to "F 1" before it is signed, so the text holds a space and not %20.
  // The 1 after it is the task, followed by the time.
  EXPECT_EQ(One(form, "sign"), Md5Hex("ky-release1001F 111700000000"));
  EXPECT_EQ(One(form, "openid"), "F 1");

  // letu: the query in the game centre's order, client values escaped once.
  h.Fake().ClearRequests();
  // o%261+x stands for "o&1 x" and t%2B1 for "t+1". Escaping the values twice would send %2526 and
  // %252B instead.
  ASSERT_TRUE(h.Verify("letu", "openid=o%261+x&token=t%2B1").has_value());
  seen = h.Fake().Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The raw target is compared, not a parsed query, because parsing would hide both the order of
  // the fields and their escaping.
  EXPECT_EQ(seen[0].target,
            "/letu/user?com=1001&task=1&appid=200002&tnow=1700000000&openid=o%261+x&token=t%2B1");
}

// Covers a laiyouxi release entry whose secret is empty, once with the debug entry reachable and
// once without. The wanted text stops after the application id, with no hint of the secret.
TEST_F(GameCentreTest, LaiyouxiReleaseWithoutSecretRefuses) {
  const std::string base = h.Fake().BaseUrl();
  const std::string refusal = "get appinfo failed, appinfo: {" + base + "/lyx/release lyx-release}";
  // With test entries allowed only is_debug 1 reaches the incomplete release entry.
  ASSERT_TRUE(h.Configure(Config(true, "")));
  ExpectOutcome("allowed, release", h.Verify("laiyouxi", "uid=u1&usertoken=t1&is_debug=1"),
                {.Err = refusal, .Msg = ""});
  // The debug entry is complete, so the gap in the release entry must not block logins that do not
  // use it.
  ExpectOutcome("allowed, debug", h.Verify("laiyouxi", "uid=u1&usertoken=t1"),
                {.UserName = "laiyouxiu1"});
  // Without them every request is served by the release entry.
  ASSERT_TRUE(h.Configure(Config(false, "")));
  // The query that has just succeeded is now sent to the release entry and must be refused, with
  // no falling back to debug.
  ExpectOutcome("guarded", h.Verify("laiyouxi", "uid=u1&usertoken=t1"), {.Err = refusal});
  // The debug login above signed with this secret, so the search covers a run in which it was
  // really used.
  EXPECT_EQ(h.LogText().find("debug-secret"), std::string::npos);
}

}  // namespace
}  // namespace thirdparty::testkit
