/*
 * Runs a table of logins through the adapter against a fake HTTP server and compares the account
 * or error of each with the wanted one. The harness puts the fake server's address in place of
 * {fake} in the configuration, and rows marked noCall must finish without a request. The log is
 * searched for secrets last, because it has to hold the output of all rows by then.
 */
#include "internal/thirdparty/douyinh5/douyinh5.h"

#include <gtest/gtest.h>

#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"

namespace thirdparty::douyinh5 {
namespace {

using testkit::Call;
using testkit::Row;
using testsupport::HttpReply;
using utils::Md5Sum;

TEST(DouyinH5, CodeExchangeOrStatedOpenid) {
  testkit::AdapterHarness h;
  ASSERT_TRUE(h.Configure("userfrom:\n  douyinh5: 150\ndouyinh5:\n  app_id: tt-app\n"
                          "  secret: dy-secret-1\n  jscode2session_url: {fake}/session\n"));
  // The first row pins the escaping: c%261 from the client means "c&1" and must leave as c%261
  // again, with the query keys in alphabetical order. In the err_no row the error has to win
  // although an openid came with it, and the message must star out session_key.
  const std::vector<Row> rows = {
      {.name = "code exchanged", .key = "douyinh5", .query = "code=c%261&anonymous_code=a%23",
       .reply = HttpReply{.body = R"({"error":0,"openid":"o1","session_key":"sk-1"})"},
       .route = {"GET", "/session"},
       .call = Call{.method = "GET",
                    .target = "/session?anonymous_code=a%23&appid=tt-app&code=c%261&"
                              "secret=dy-secret-1",
                    .headers = {{"Content-Type", "application/json"}}},
       .want = {.UserName = "dyh5" + Md5Sum("o1"), .OpenID = "o1", .NickName = Md5Sum("o1"),
                .UserFrom = 0}},
      {.name = "stated openid wins over the code", .key = "douyinh5", .query = "openid=o1&code=c",
       .noCall = true,
       .want = {.UserName = "dyh5" + Md5Sum("o1"), .OpenID = "o1", .NickName = Md5Sum("o1")}},
      {.name = "err_no", .key = "douyinh5", .query = "code=c",
       .reply = HttpReply{.body = R"({"error":1,"openid":"x","session_key":"sk-2"})"},
       .want = {.Err = "douyinh5_verify_failed, returned err_no is not 0, url:" +
                       h.Fake().BaseUrl() +
                       R"(/session result:{"error":1,"openid":"x","session_key":"***"}  )",
                .Msg = ""}},
      {.name = "empty openid", .key = "douyinh5", .query = "code=c",
       .reply = HttpReply{.body = R"({"error":0})"},
       .want = {.Err = "douyinh5_verify_failed, empty openid"}},
      {.name = "server error", .key = "douyinh5", .query = "code=c",
       .reply = HttpReply{.status = 500, .body = "down"},
       .want = {.ErrHas = "douyinh5_verify_failed, failed to make request"}},
      {.name = "not JSON", .key = "douyinh5", .query = "code=c",
       .reply = HttpReply{.body = "oops"},
       .want = {.ErrHas = "douyinh5_verify_failed, failed to unmarshal result, result: oops, "
                          "error: "}},
      {.name = "no code", .key = "douyinh5", .query = "anonymous_code=a", .noCall = true,
       .want = {.Err = "param(code) is required"}},
  };
  testkit::RunRows(h, rows);
  const std::string log = h.LogText();
  // Shows that the log was captured at all; on an empty log the searches below would pass without
  // proving anything.
  EXPECT_NE(log.find("douyinh5_verify_finished"), std::string::npos) << log;
  // sk-1 comes from the accepted row and sk-2 from the refused one, so both branches are covered.
  // The openid is searched with its quotes, the form an unmasked JSON value would have.
  for (const char* hidden : {"dy-secret-1", "sk-1", "sk-2", "\"o1\""}) {
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden << " in " << log;
  }
}

}  // namespace
}  // namespace thirdparty::douyinh5
