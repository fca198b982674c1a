/*
 * Runs the adapter against two fake endpoints, one for the token and one for the profile, with
 * both replies chosen by each case. The table covers the openid shortcut, the full exchange and
 * the failures at either step; where a case lists targets, the requests must match them in order.
 * Failed cases are also searched for credentials. A second test checks the adapter without a
 * section of its own.
 */
#include "internal/thirdparty/moston/moston.h"

#include <gtest/gtest.h>

#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"

namespace thirdparty::moston {
namespace {

using testkit::Want;
using testsupport::HttpReply;

// Must equal the secret in the test's section, because the expected request targets are built from
// it.
constexpr char kSecret[] = "ms-secret-1";

// Works out the expected account name independently of the adapter's own helper.
std::string Mw(std::string_view openid) { return "mw" + utils::Md5Sum(openid); }

// A successful profile reply. Passing "" as openid keeps the open_id field but leaves it empty,
// which the adapter has to refuse.
std::string Profile(int gender, std::string_view openid = "o1") {
  return R"({"code":200,"data":{"nick_name":"N","user_icon":"I","gender":)" +
         std::to_string(gender) + R"(,"open_id":")" + std::string(openid) +
         R"(","union_id":"u1"}})";
}

TEST(Moston, CodeToTokenToProfile) {
  testkit::AdapterHarness h;
  ASSERT_TRUE(h.Configure("userfrom:\n  moston: 130\nmoston:\n"
                          "  access_token_url: {fake}/oauth/token?key=%s&secret=%s&code=%s\n"
                          "  userinfo_url: {fake}/oauth/user?access_token=%s&open_id=%s\n"
                          "  key: mk\n  secret: ms-secret-1\n  token_cache_key: t\n"));
  // The "#" in the token tests the escaping: sent raw, it would start a URL fragment and cut off
  // the open_id after it.
  const std::string token = R"({"code":200,"data":{"access_token":"T#1","open_id":"o1"}})";
  // An empty targets list means that the case does not compare requests, not that it expects none.
  struct Case {
    const char* name;
    std::string query;
    HttpReply token, profile;
    Want want;
    std::vector<std::string> targets;  // what the fake must have received
  };
  // In "code, gender 0" the code "c%261" is decoded to "c&1" and escaped again on the way out, the
  // token "T#1" becomes "T%231", and gender 0 gives Sex 1. UserFrom is 130 there but 0 in the
  // openid case, which skips the exchange. A token reply without access_token still leads to a
  // second request, with the parameter left empty. The failed-call cases expect the URL to end at
  // its path, without the query.
  const Case cases[] = {
      {"openid with code", "openid=o1&code=c1", {}, {},
       {.UserName = Mw("o1"), .OpenID = "o1", .Sex = 0, .UserFrom = 0}, {}},
      {"code, gender 0", "code=c%261", {.body = token}, {.body = Profile(0)},
       {.UserName = Mw("o1"), .OpenID = "o1", .UnionID = "u1", .Sex = 1, .AvatarURL = "I",
        .NickName = "N", .UserFrom = 130},
       {std::string("/oauth/token?key=mk&secret=") + kSecret + "&code=c%261",
        "/oauth/user?access_token=T%231&open_id=o1"}},
      {"gender 1", "code=c1", {.body = token}, {.body = Profile(1)}, {.Sex = 0}, {}},
      {"gender 2", "code=c1", {.body = token}, {.body = Profile(2)}, {.Sex = 0}, {}},
      {"empty token still asks", "code=c1", {.body = R"({"code":200,"data":{"open_id":"o1"}})"},
       {.body = Profile(0)}, {.UserName = Mw("o1")},
       {std::string("/oauth/token?key=mk&secret=") + kSecret + "&code=c1",
        "/oauth/user?access_token=&open_id=o1"}},
      {"token refused", "code=c1", {.body = R"({"code":401,"msg":"bad code"})"}, {},
       {.Err = "get access token failed, code: 401, msg: bad code", .Msg = RefusalMsg(401)}, {}},
      {"profile refused", "code=c1", {.body = token}, {.body = R"({"code":0,"msg":"gone"})"},
       {.Err = "get moston userinfo failed, code: 0, msg: gone", .Msg = RefusalMsg(0)}, {}},
      {"profile without open_id", "code=c1", {.body = token}, {.body = Profile(0, "")},
       {.ErrHas = "open_id is empty", .Msg = ""}, {}},
      {"token call failed", "code=c-secret", {.status = 500, .body = "x"}, {},
       {.ErrHas = "get failed, url: " + h.Fake().BaseUrl() + "/oauth/token, error: ", .Msg = ""},
       {}},
      {"profile call failed", "code=c1", {.body = token}, {.status = 404},
       {.ErrHas = "get failed, url: " + h.Fake().BaseUrl() + "/oauth/user, error: ", .Msg = ""},
       {}},
      {"token not JSON", "code=c1", {.body = "<html>"}, {},
       {.ErrHas = "unmarshal RspMostonAccessToken failed, error: ", .Msg = ""}, {}},
      {"profile not JSON", "code=c1", {.body = token}, {.body = "[}"},
       {.ErrHas = "unmarshal RspMostonUserInfo failed, error: ", .Msg = ""}, {}},
      {"neither", "code=&openid=", {}, {},
       {.Err = "either param(openid) or param(code) is required", .Msg = ""}, {}},
  };
  for (const auto& c : cases) {
    // Installs this case's replies over those of the case before.
    h.Fake().Route("GET", "/oauth/token", c.token);
    h.Fake().Route("GET", "/oauth/user", c.profile);
    h.Fake().ClearRequests();
    auto got = h.Verify("moston", c.query);
    testkit::ExpectOutcome(c.name, got, c.want);
    if (!got) {
      // The secret, the access token in raw and escaped form, and the code sent in the "token call
      // failed" case. None may appear in an error message.
      for (const char* hidden : {kSecret, "T#1", "T%231", "c-secret"}) {
        EXPECT_EQ(got.error().err.message().find(hidden), std::string::npos) << c.name;
      }
    }
    if (!c.targets.empty()) {
      std::vector<std::string> seen;
      // Collects the targets in the order of arrival, so the comparison also proves that the token
      // was asked for before the profile.
      for (const auto& r : h.Fake().Requests()) seen.push_back(r.target);
      EXPECT_EQ(seen, c.targets) << c.name;
    }
    // The openid case has an empty targets list, which skips the comparison above, so the absence
    // of requests is checked here.
    if (c.query.starts_with("openid=")) EXPECT_EQ(h.Fake().RequestCount(), 0u) << c.name;
  }
}

TEST(Moston, NoSectionNoCall) {
  testkit::AdapterHarness h;
  // Sets the channel's number but gives no moston section, so the adapter has no settings to work
  // with.
  ASSERT_TRUE(h.Configure("userfrom:\n  moston: 130\n"));
  auto got = h.Verify("moston", "code=c1");
  testkit::ExpectOutcome("no section", got, {.Err = "moston config is nil", .Msg = ""});
  // A stated openid is answered before the settings are looked at, so the missing section does not
  // matter.
  testkit::ExpectOutcome("openid still works", h.Verify("moston", "openid=o1"),
                         {.UserName = Mw("o1")});
  // Covers both logins above: neither the refused code nor the openid reached the server.
  EXPECT_EQ(h.Fake().RequestCount(), 0u);
}

}  // namespace
}  // namespace thirdparty::moston
