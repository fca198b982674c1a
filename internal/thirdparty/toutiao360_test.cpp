// The toutiao, login360 and qihu360 (Lenovo) adapters against fake user endpoints.
#include <gtest/gtest.h>

#include "internal/thirdparty/testkit/testkit.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;

// Configure puts the fake's address in for {fake}; %s and %d stay in the templates for the
// adapters to fill with the token and the application number. Only application 1001 is set up, so
// the rows asking for 1002 and 1003 meet a missing one.
constexpr char kConfig[] =
    "toutiao:\n  check_user_url: {fake}/api/check_user\n"
    "  apps:\n    1001: {client_key: ck1, client_secret: tt-secret, pay_key: tt-pay}\n"
    "login360:\n  verify_login_url: \"{fake}/user/me?access_token=%s&fields=name\"\n"
    "qihu360:\n  auth_url: \"{fake}/auth?token=%s&app=%d\"\n"
    "  apps:\n    1001: {id: l1, key: lk, secret: ls}\n";

// GoogleTest makes a new fixture for each TEST_F, so each test starts with its own harness and a
// freshly loaded kConfig.
class UserCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.Configure(kConfig)); }
  AdapterHarness h;
};

// Two rows separate the refusal conditions: message "error" with verify_result 1, and message
// "success" with verify_result 0. Others show that a quoted "1" fails to decode instead of
// passing, that status 500 refuses although its body would be accepted, and that a missing uid,
// token or application ends the login before a request is sent.
TEST_F(UserCheckTest, Toutiao) {
  // The query is decoded and then encoded anew: uid=u%201 becomes "u 1" and goes out as u+1, while
  // token a%26b becomes "a&b" and returns to a%26b. The expected body has its fields in key order,
  // not in the order the adapter lists them. The empty Content-Type value checks that none is
  // sent.
  const Call form{.method = "POST",
                  .target = "/api/check_user",
                  .body = "access_token=a%26b&client_key=ck1&uid=u+1",
                  .headers = {{"Content-Type", ""}}};
  const auto reply = [](std::string body) { return HttpReply{.body = std::move(body)}; };
  RunRows(
      h,
      {
          {.name = "accepted",
           .key = "toutiao",
           .query = "uid=u%201&token=a%26b",
           .appID = 1001,
           .reply = reply(R"({"message":"success","data":{"verify_result":1}})"),
           .route = {"POST", "/api/check_user"},
           .call = form,
           .want = {.UserName = "Ttu 1", .OpenID = "u 1", .Sex = 1, .NickName = "Ttu 1"}},
          {.name = "message error",
           .key = "toutiao",
           .query = "uid=u1&token=t",
           .appID = 1001,
           .reply = reply(R"({"message":"error","data":{"verify_result":1,"description":"d"}})"),
           .want = {.Err = "toutiao verify error: d", .Msg = ""}},
          {.name = "verify_result 0",
           .key = "toutiao",
           .query = "uid=u1&token=t",
           .appID = 1001,
           .reply = reply(R"({"message":"success","data":{"verify_result":0,"description":"d"}})"),
           .want = {.Err = "toutiao verify error: d"}},
          {.name = "no message, verify_result 0",
           .key = "toutiao",
           .query = "uid=u1&token=t",
           .appID = 1001,
           .reply = reply(R"({"data":{"verify_result":0,"description":"d"}})"),
           .want = {.Err = "toutiao verify error: d"}},
          {.name = "verify_result as text",
           .key = "toutiao",
           .query = "uid=u1&token=t",
           .appID = 1001,
           .reply = reply(R"({"data":{"verify_result":"1"}})"),
           .want = {.ErrHas = "unmarshal error: "}},
          {.name = "error status",
           .key = "toutiao",
           .query = "uid=u1&token=tt-tok",
           .appID = 1001,
           .reply = HttpReply{.status = 500,
                              .body = R"({"message":"success","data":{"verify_result":1}})"},
           .want = {.ErrHas = "post error: "}},
          {.name = "no uid",
           .key = "toutiao",
           .query = "token=t",
           .appID = 1001,
           .noCall = true,
           .want = {.Err = "param(uid) is required"}},
          {.name = "no token",
           .key = "toutiao",
           .query = "uid=u1",
           .appID = 1001,
           .noCall = true,
           .want = {.Err = "param(token) is required"}},
          {.name = "no application",
           .key = "toutiao",
           .query = "uid=u1&token=t",
           .appID = 1002,
           .noCall = true,
           .want = {.Err = "get toutiao appinfo failed, appid: 1002"}},
      });
  // The token tt-tok is sent only in the "error status" row, and RunRows does not clear the log,
  // so this covers what that failed call wrote, debug lines included.
  EXPECT_EQ(h.LogText().find("tt-tok"), std::string::npos);
}

// The name becomes the OpenID, UserName is "360" plus the name, and an empty nick falls back to
// the UserName, so "n" gives "360n". In the short-cut row the query has both openid and a token
// and the reply names "other", so a login that did call out would show in the result as well as in
// the request list.
TEST_F(UserCheckTest, Login360) {
  const auto reply = [](std::string body) { return HttpReply{.body = std::move(body)}; };
  RunRows(h,
          {
              {.name = "verified",
               .key = "login360",
               .query = "access_token=a%26b",
               .reply = reply(R"({"name":"n","nick":""})"),
               .route = {"GET", "/user/me"},
               .call = Call{.method = "GET", .target = "/user/me?access_token=a%26b&fields=name"},
               .want = {.UserName = "360n", .OpenID = "n", .Sex = 1, .NickName = "360n"}},
              {.name = "nick of the channel",
               .key = "login360",
               .query = "access_token=t",
               .reply = reply(R"({"name":"n","nick":"Nick"})"),
               .want = {.NickName = "Nick"}},
              // The stated openid reaches the same account without a call, Sex left 0.
              {.name = "openid short-cut",
               .key = "login360",
               .query = "openid=n&access_token=t",
               .reply = reply(R"({"name":"other"})"),
               .noCall = true,
               .want = {.UserName = "360n", .OpenID = "n", .Sex = 0}},
              {.name = "empty name",
               .key = "login360",
               .query = "access_token=t",
               .reply = reply(R"({"name":"","nick":"x"})"),
               .want = {.Err = "login360 verify failed, empty name", .Msg = ""}},
              {.name = "no name",
               .key = "login360",
               .query = "access_token=t",
               .reply = reply("{}"),
               .want = {.Err = "login360 verify failed, empty name"}},
              {.name = "not JSON",
               .key = "login360",
               .query = "access_token=t",
               .reply = reply("<a/>"),
               .want = {.ErrHas = "unmarshal error: "}},
              {.name = "no token",
               .key = "login360",
               .query = "",
               .noCall = true,
               .want = {.Err = "param(access_token) is required"}},
          });
  // A failed call names the template, not the filled address.
  h.Fake().ClearRoutes();
  // With the routes cleared the fake answers 404, which makes the call fail.
  auto got = h.Verify("login360", "access_token=360-tok");
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 matches only at the start, so the message must begin with this prefix,
  // whose address stops before the query.
  EXPECT_EQ(got.error().err.message().rfind(
                "get failed, url: " + h.Fake().BaseUrl() + "/user/me, error: ", 0),
            0u)
      << got.error().err.message();
  EXPECT_EQ(got.error().err.message().find("360-tok"), std::string::npos);
}

// The adapter calls the endpoint and decodes the reply, yet refuses either way. The two replies
// tell the steps apart: "<a/>" decodes and ends in the fixed refusal, while "<a" stops earlier
// with an unmarshal error. The first row also shows the filled template, with the token escaped
// again and %d replaced by 1001.
TEST_F(UserCheckTest, LenovoCallsThenRefuses) {
  RunRows(h, {
                 {.name = "well-formed reply",
                  .key = "qihu360",
                  .query = "token=a%26b",
                  .appID = 1001,
                  .reply = HttpReply{.body = "<a/>"},
                  .route = {"GET", "/auth"},
                  .call = Call{.method = "GET", .target = "/auth?token=a%26b&app=1001"},
                  .want = {.Err = "lenovo is not support at present", .Msg = ""}},
                 {.name = "malformed reply",
                  .key = "qihu360",
                  .query = "token=t",
                  .appID = 1001,
                  .reply = HttpReply{.body = "<a"},
                  .want = {.ErrHas = "unmarshal error: "}},
                 {.name = "no token",
                  .key = "qihu360",
                  .query = "",
                  .appID = 1001,
                  .noCall = true,
                  .want = {.Err = "param(token) is required"}},
                 {.name = "no application",
                  .key = "qihu360",
                  .query = "token=t",
                  .appID = 1003,
                  .noCall = true,
                  .want = {.Err = "get lenovo appinfo failed, appid: 1003"}},
             });
}

}  // namespace
}  // namespace thirdparty::testkit
