#include "tools/loginclient/httpload.h"

#include <gtest/gtest.h>

#include "tests/support/http_fake.h"

namespace loginclient {
namespace {

TEST(HttpLoad, CountsAcceptedRepliesAndRefusals) {
  testsupport::HttpFake fake;
  fake.Route("POST", "/ok", {.status = 200, .body = "ok"});
  fake.Route("POST", "/login", {.status = 200, .body = R"({"status":0,"msg":"OK"})"});
  fake.Route("POST", "/refused", {.status = 200, .body = R"({"status":11,"msg":"x"})"});
  fake.Route("POST", "/gone", {.status = 404, .body = "no"});
  const struct {
    const char* path;
    std::size_t ok;
    const char* reason;
  } cases[] = {{"/ok", 40, ""},
               {"/login", 40, ""},
               {"/refused", 0, R"({"status":11,"msg":"x"})"},
               {"/gone", 0, "http 404"}};
  std::size_t conns = 0;
  for (const auto& c : cases) {
    Options o;
    o.target.port = fake.port();
    o.httpPath = c.path;
    o.httpBody = "{}";
    o.concurrency = 4;
    o.requests = 40;
    o.threads = 2;
    HttpLoadReport rep = RunHttpLoad(o);
    EXPECT_EQ(rep.open.ok, 4u) << c.path;
    EXPECT_EQ(rep.requests.ok, c.ok) << c.path;
    EXPECT_EQ(rep.requests.latencyMs.size(), c.ok) << c.path;
    conns += 4;  // kept alive: one connection per client for all its requests
    EXPECT_EQ(fake.ConnectionCount(), conns) << c.path;
    if (*c.reason) {
      EXPECT_EQ(rep.requests.failed[c.reason], 40u) << c.path;
    }
    // Refusals answered 200 are timed apart; other failures are not.
    const std::size_t refused = c.path == std::string_view("/refused") ? 40 : 0;
    EXPECT_EQ(rep.refused.ok, refused) << c.path;
    EXPECT_EQ(rep.refused.latencyMs.size(), refused) << c.path;
  }
}

}  // namespace
}  // namespace loginclient

namespace loginclient {
namespace {

TEST(HttpLoad, SignsForTheContentProviderCheck) {
  // The server's vector: secret, query and body give this base text's signature.
  EXPECT_EQ(CpSignedTarget("/tessim/login/cp?action=account-query", "cp1", "cp-secret-1",
                           R"({"credential_type":"apple","credential_params":{"openid":"A1"}})",
                           "n-0001", 1767225600),
            "/tessim/login/cp?action=account-query&cpid=cp1&nonce=n-0001&ts=1767225600"
            "&sign=4260d8154776728ca3ad5c93ed01de170f36b8ed0d7ff286a33560a69e1fde83");
  EXPECT_EQ(CpSignedTarget("/p", "c", "s", "", "n", 1).rfind("/p?cpid=c&nonce=n&ts=1&sign=", 0),
            0u);
}

}  // namespace
}  // namespace loginclient
