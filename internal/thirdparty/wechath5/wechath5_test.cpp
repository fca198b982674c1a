/*
 * Runs the adapter against a fake login service through a table of rows, each pairing a client
 * query with the expected outcome. The rows share one configured harness, whose log is searched
 * for a token at the end.
 */
#include "internal/thirdparty/wechath5/wechath5.h"

#include <gtest/gtest.h>

#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/testkit.h"

namespace thirdparty::wechath5 {
namespace {

using testkit::Call;
using testkit::Row;
using testkit::Want;
using testsupport::HttpReply;

// An empty string passes as well, so the caller checks the length separately.
bool UpperHex(const std::string& s) {
  return s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

TEST(WechatH5, TokenToTheLoginServiceAndItsAnswer) {
  testkit::AdapterHarness h;
  // The two channel ids differ so that UserFrom 142 proves the adapter takes the id of "wechat"
  // and not its own 143.
  ASSERT_TRUE(h.Configure("userfrom:\n  wechat: 142\n  wechath5: 143\n"
                          "wechath5:\n  userinfo_url: {fake}/user\n"));
  // The client's "a%26b" is decoded to "a&b" and has to be escaped again; a bare "&" would end the
  // token and start another parameter.
  const Call post{.method = "POST", .target = "/user?token=a%26b", .body = ""};
  // Replies refused for their code or openid expect RefusalMsg(code), while the other failures
  // expect an empty Msg. The "empty username" error is not raised by the adapter's own Verify,
  // which copies the name unchecked.
  const std::vector<Row> rows = {
      {.name = "accepted", .key = "wechath5", .query = "accessToken=a%26b",
       .reply = HttpReply{.body = R"({"code":0,"data":{"username":"u1","openid":"o1","sex":2,
                                     "avatar":"http://a/1.png"}})"},
       .route = {"POST", "/user"},
       .call = post,
       .want = {.UserName = "u1", .OpenID = "o1", .Sex = 2, .AvatarURL = "http://a/1.png",
                .UserFrom = 142},
       .check = [](const Result& r) {
         // This reply has no nickname, so the name comes from the clock and just its shape can be
         // checked.
         EXPECT_EQ(r.NickName.size(), 12u);
         EXPECT_TRUE(UpperHex(r.NickName)) << r.NickName;
       }},
      {.name = "nickname of the service", .key = "wechath5", .query = "accessToken=t",
       .reply = HttpReply{.body = R"({"code":0,"data":{"username":"u1","openid":"o1",
                                     "nickname":"Nick"}})"},
       .want = {.NickName = "Nick"}},
      {.name = "service code", .key = "wechath5", .query = "accessToken=t",
       .reply = HttpReply{.body = R"({"code":5,"msg":"expired"})"},
       .want = {.Err = "openID:, code:5", .Msg = RefusalMsg(5)}},
      {.name = "empty openid", .key = "wechath5", .query = "accessToken=t",
       .reply = HttpReply{.body = R"({"code":0,"data":{"username":"u1"}})"},
       .want = {.Err = "openID:, code:0", .Msg = RefusalMsg(0)}},
      {.name = "openid masked", .key = "wechath5", .query = "accessToken=t",
       .reply = HttpReply{.body = R"({"code":3,"data":{"openid":"oSecretOpenid"}})"},
       .want = {.Err = "openID:oSec…, code:3", .Msg = RefusalMsg(3)}},
      {.name = "empty username", .key = "wechath5", .query = "accessToken=t",
       .reply = HttpReply{.body = R"({"code":0,"data":{"openid":"o1"}})"},
       .want = {.Err = "empty account name", .Msg = ""}},
      {.name = "server error", .key = "wechath5", .query = "accessToken=tok-1",
       .reply = HttpReply{.status = 500, .body = "down"},
       .want = {.ErrHas = "post failed, url: " + h.Fake().BaseUrl() + "/user, error: ",
                .Msg = ""}},
      {.name = "not JSON", .key = "wechath5", .query = "accessToken=t",
       .reply = HttpReply{.body = "<html>"},
       .want = {.ErrHas = "unmarshal error: ", .Msg = ""}},
      {.name = "no token", .key = "wechath5", .query = "access_token=t", .noCall = true,
       .want = {.Err = "param(access_token) is required", .Msg = ""}},
  };
  testkit::RunRows(h, rows);
  // "tok-1" is sent by the "server error" row alone, so finding it here would mean that a failed
  // call logged its token.
  EXPECT_EQ(h.LogText().find("tok-1"), std::string::npos);
}

}  // namespace
}  // namespace thirdparty::wechath5
