/*
 * Drives the adapter against a fake session endpoint that either recomputes the MD5 signature from
 * the received form or returns a canned reply. A single table covers both; a case's signedSession
 * decides which the fake does. The loop installs the route, clears the recorded requests,
 * verifies, and then inspects what was sent or what the error reveals. A last check looks through
 * the log gathered over the whole run.
 */
#include "internal/thirdparty/meizu/meizu.h"

#include <gtest/gtest.h>

#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"

namespace thirdparty::meizu {
namespace {

using testkit::Want;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// Must equal the secret written in the test's section, since the fake signs with this copy.
constexpr char kSecret[] = "mz-secret-7";

// Meizu's side: the form must carry a signature over the fields as Meizu writes them, with
// the session id spelt as `signedSession` (a space becomes an escaped "+").
HttpReply CheckSession(const HttpRequest& req, const std::string& signedSession) {
  auto form = utils::ParseQuery(req.body).values;
  // Looks the key up before indexing: form[k] on a missing key would insert an empty list, and
  // front() on that is undefined.
  auto one = [&](const char* k) { return form.contains(k) ? form[k].front() : std::string(); };
  const std::string ts = one("ts");
  // Rebuilds the signed text from the received fields, except the session id, which comes from the
  // case. A wrong spelling in the adapter's signature therefore cannot confirm itself.
  const std::string base = "app_id=" + one("app_id") + "&session_id=" + signedSession +
                           "&ts=" + ts + "&uid=" + one("uid") + ":" + kSecret;
  // Ten digits mean whole seconds; a time in milliseconds would have thirteen.
  if (ts.size() != 10 || one("sign_type") != "md5" || one("sign") != utils::Md5Sum(base)) {
    return {.body = R"({"code":198005,"message":"sign error"})"};
  }
  return {.body = R"({"code":200,"message":"ok"})"};
}

TEST(Meizu, SignedSessionCheck) {
  testkit::AdapterHarness h;
  ASSERT_TRUE(h.Configure("userfrom:\n  meizu: 129\nmeizu:\n"
                          "  check_session_url: {fake}/game/security/checksession\n"
                          "  apps:\n    7: {id: mz7, key: k7, secret: mz-secret-7}\n"));
  struct Case {
    const char* name;
    std::string query;
    std::uint32_t app = 7;
    std::string signedSession;  // the fake's expectation; "" for a canned reply
    HttpReply reply{};
    Want want;
  };
  // In "space in the session", "s%201" is decoded to "s 1" and has to be signed as "s%2B1". In the
  // wrong-session case the adapter signs "s1" while the fake signs "s2", so the fake answers
  // 198005. A reply without a code is refused just like one with code 0.
  const Case cases[] = {
      {"accepted", "uid=u1&session=s1&name=n", 7, "s1", {},
       {.UserName = "meizuu1", .OpenID = "u1", .Sex = 1, .NickName = "", .UserFrom = 0}},
      {"space in the session", "uid=u1&session=s%201&name=n", 7, "s%2B1", {},
       {.UserName = "meizuu1"}},
      {"signature over the wrong session", "uid=u1&session=s1&name=n", 7, "s2", {},
       {.Err = "sign error", .Msg = RefusalMsg(198005)}},
      {"no code", "uid=u1&session=s1&name=n", 7, "", {.body = "{}"},
       {.Err = "", .Msg = RefusalMsg(0)}},
      {"code 0", "uid=u1&session=s1&name=n", 7, "", {.body = R"({"code":0,"message":"m"})"},
       {.Err = "m", .Msg = RefusalMsg(0)}},
      {"server error", "uid=u1&session=s-secret&name=n", 7, "", {.status = 500, .body = "x"},
       {.ErrHas = "post faileld, url: " + h.Fake().BaseUrl() + "/game/security/checksession",
        .Msg = ""}},
      {"not JSON", "uid=u1&session=s1&name=n", 7, "", {.body = "<html>"},
       {.ErrHas = "unmarshal error: ", .Msg = ""}},
      {"unknown application", "uid=u1&session=s1&name=n", 8, "", {},
       {.Err = "get appinfo failed, appid: 8", .Msg = ""}},
      {"no uid", "session=s1&name=n", 7, "", {}, {.Err = "param(uid) is required"}},
      {"no session", "uid=u1&name=n", 7, "", {}, {.Err = "param(session) is required"}},
      {"no name", "uid=u1&session=s1", 7, "", {}, {.Err = "param(name) is required"}},
  };
  for (const auto& c : cases) {
    // The handler captures copies of the expectation and the reply, so it does not refer to the
    // loop's variable.
    const std::string expect = c.signedSession;
    const HttpReply canned = c.reply;
    h.Fake().Route("POST", "/game/security/checksession", [expect, canned](const HttpRequest& r) {
      return expect.empty() ? canned : CheckSession(r, expect);
    });
    // Drops the previous case's requests, so that the count of one below belongs to this case.
    h.Fake().ClearRequests();
    auto got = h.Verify("meizu", {.query = c.query, .appID = c.app});
    testkit::ExpectOutcome(c.name, got, c.want);
    if (got) {
      const auto seen = h.Fake().Requests();
      ASSERT_EQ(seen.size(), 1u) << c.name;
      EXPECT_EQ(seen[0].Header("Content-Type"),
                "application/x-www-form-urlencoded; charset=UTF-8");
      if (c.query.find("%20") != std::string::npos) {
        // The body carries the space as "+", while the signed text has "%2B" in its place; the two
        // spellings differ on purpose in this check.
        EXPECT_NE(seen[0].body.find("session_id=s+1"), std::string::npos) << seen[0].body;
      }
    } else {
      // "s-secret" is the session sent in the server error case. The error names the URL but must
      // not repeat the form's values.
      EXPECT_EQ(got.error().err.message().find("s-secret"), std::string::npos) << c.name;
      EXPECT_EQ(got.error().err.message().find(kSecret), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(h.LogText().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace thirdparty::meizu
