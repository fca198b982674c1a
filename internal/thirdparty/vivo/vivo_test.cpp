/*
 * Drives the vivo adapter through the shared harness against a fake HTTP server. Each row gives a
 * login query, the reply the server sends and the outcome expected from Verify, so one loop covers
 * the openid path, the token path and the failures. The log is searched after all rows have run,
 * which is why one row carries a token that is easy to recognise.
 */
#include "internal/thirdparty/vivo/vivo.h"

#include <gtest/gtest.h>

#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/testkit.h"

namespace thirdparty::vivo {
namespace {

using testkit::Call;
using testkit::Row;
using testsupport::HttpReply;

TEST(Vivo, OpenidShortCutAndTokenCheck) {
  testkit::AdapterHarness h;
  // {fake} is replaced by the fake server's base URL, so the adapter posts to its /cp/auth path.
  ASSERT_TRUE(h.Configure("userfrom:\n  vivo: 140\nvivo:\n  verify_login_url: {fake}/cp/auth\n"));
  // The query's "tok%26en-1" is decoded to "tok&en-1" on the way in, so the target matches only if
  // the adapter escapes the token again.
  const Call post{.method = "POST",
                  .target = "/cp/auth?opentoken=tok%26en-1",
                  .body = "",
                  .headers = {{"Content-Type", "application/x-www-form-urlencoded"}}};
  // The noCall rows are those where Verify returns before posting: an openid is given, or a
  // required parameter is missing.
  const std::vector<Row> rows = {
      {.name = "openid wins over the token", .key = "vivo",
       .query = "openid=v9&authtoken=t&username=u", .noCall = true,
       .want = {.UserName = "vivov9", .OpenID = "v9", .Sex = 1, .NickName = "", .UserFrom = 0,
                .AfterLogin = false}},
      {.name = "token", .key = "vivo", .query = "authtoken=tok%26en-1&username=u",
       .reply = HttpReply{.body = R"({"retcode":0,"data":{"success":true,"openid":"v1"}})"},
       .call = post,
       .want = {.UserName = "vivov1", .OpenID = "v1", .Sex = 1}},
      {.name = "success flag not consulted", .key = "vivo", .query = "authtoken=t&username=u",
       .reply = HttpReply{.body = R"({"retcode":0,"data":{"success":false,"openid":"v2"}})"},
       .want = {.UserName = "vivov2"}},
      {.name = "refusal", .key = "vivo", .query = "authtoken=t&username=u",
       .reply = HttpReply{.body = R"({"retcode":20002,"data":{"openid":"vsecret7"}})"},
       .want = {.Err = "vivo verify code: 20002, msg: {success:false openid:vsec…}",
                .Msg = RefusalMsg(20002)}},
      {.name = "no openid", .key = "vivo", .query = "authtoken=t&username=u",
       .reply = HttpReply{.body = R"({"retcode":0,"data":{"success":true}})"},
       .want = {.Err = "vivo verify error: openid is empty", .Msg = ""}},
      {.name = "server error", .key = "vivo", .query = "authtoken=tok-secret&username=u",
       .reply = HttpReply{.status = 503, .body = "busy"},
       .want = {.ErrHas = "post failed, url: " + h.Fake().BaseUrl() + "/cp/auth, error: ",
                .Msg = ""}},
      {.name = "not JSON", .key = "vivo", .query = "authtoken=t&username=u",
       .reply = HttpReply{.body = "<html>"}, .want = {.ErrHas = "unmarshal error: ", .Msg = ""}},
      {.name = "no username", .key = "vivo", .query = "authtoken=t", .noCall = true,
       .want = {.Err = "param(username) is required", .Msg = ""}},
      {.name = "no token", .key = "vivo", .query = "username=u", .noCall = true,
       .want = {.Err = "param(authtoken) is required", .Msg = ""}},
  };
  testkit::RunRows(h, rows);
  // Only the "server error" row sends this token, so this checks that a failed post does not log
  // it.
  EXPECT_EQ(h.LogText().find("tok-secret"), std::string::npos);
}

}  // namespace
}  // namespace thirdparty::vivo
