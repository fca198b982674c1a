/*
 * Tests the small helpers adapters build on: refusal messages, the replaceable wall clock, the
 * joining of signature texts and the outgoing HTTP calls. The calls run against a local fake
 * server whose routes echo the request, refuse it or answer late. The clock and the call timeout
 * are process-wide, so the tests that change them set them back.
 */
#include <gtest/gtest.h>

#include "internal/env/redis/await.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/sign.h"
#include "tests/support/http_fake.h"

namespace thirdparty {
namespace {

using env::redis::Await;

TEST(RefusalMsg, CarriesTheChannelCodeEscaped) {
  EXPECT_EQ(RefusalMsg(40001), "return {status=120,msg=\"系统错误，请稍后重试120(CODE:40001)\"}");
  EXPECT_EQ(RefusalMsg(-1), "return {status=120,msg=\"系统错误，请稍后重试120(CODE:-1)\"}");
  // The code ends up inside a quoted text, so its quote, backslash and line break must each come
  // out escaped.
  EXPECT_EQ(RefusalMsg("E\"1\\\n"),
            "return {status=120,msg=\"系统错误，请稍后重试120(CODE:E\\\"1\\\\\\n)\"}");
  auto f = Refused("42", runtime::Error("refused"));
  EXPECT_EQ(f.error().err.message(), "refused");
  // A code given as text and the same code given as a number yield one and the same message.
  EXPECT_EQ(f.error().Msg, RefusalMsg(42));
  EXPECT_EQ(Failed("x").error().Msg, "");
}

TEST(WallClock, FixedForTestsThenRealAgain) {
  using namespace std::chrono;
  // The 999 milliseconds show that seconds are cut, not rounded up, and the last 123 nanoseconds
  // do the same for milliseconds.
  SetWallClockForTest(system_clock::time_point(nanoseconds(1700000000999000123)));
  EXPECT_EQ(UnixSeconds(), 1700000000);
  EXPECT_EQ(UnixMillis(), 1700000000999);
  EXPECT_EQ(UnixNanos(), 1700000000999000123);
  SetWallClockForTest(system_clock::time_point());
  EXPECT_GT(UnixSeconds(), 1700000000);
  // The clock is read twice, and a second may begin between the two readings, so a difference of 1
  // is allowed.
  EXPECT_LE(UnixMillis() / 1000 - UnixSeconds(), 1);
}

TEST(SignBase, JoinsUnescapedSortedOrAsGiven) {
  // The capital "Z" sorts before "appId" because keys are ordered by byte value. Of the joins
  // below, just SortedQuery escapes: "a b&c" becomes "a+b%26c".
  const SignPairs pairs = {{"uid", "a b&c"}, {"appId", "1"}, {"empty", ""}, {"Z", "z"}};
  EXPECT_EQ(JoinPairs(pairs), "uid=a b&c&appId=1&empty=&Z=z");
  EXPECT_EQ(SortedJoin(pairs), "Z=z&appId=1&empty=&uid=a b&c");
  EXPECT_EQ(SortedJoin(pairs, {.skipEmpty = true}), "Z=z&appId=1&uid=a b&c");
  EXPECT_EQ(SortedJoin(pairs, {.pairSep = "", .kvSep = ""}), "ZzappId1emptyuida b&c");
  EXPECT_EQ(SortedQuery(pairs), "Z=z&appId=1&empty=&uid=a+b%26c");
  EXPECT_EQ(Concat({"GET", "k:v", "", "/p"}), "GETk:v/p");
  EXPECT_EQ(SortedJoin({}), "");
}

TEST(Call, DeadlineAndStatusHandling) {
  testsupport::HttpFake fake;
  fake.Route("GET", "/user", [](const testsupport::HttpRequest& r) {
    return testsupport::HttpReply{.body = "q=" + r.query};
  });
  fake.Route("POST", "/form", [](const testsupport::HttpRequest& r) {
    return testsupport::HttpReply{.body = r.Header("content-type") + "|" + r.body};
  });
  fake.Route("GET", "/refused", {.status = 503, .body = "down"});
  fake.Route("GET", "/slow", {.body = "late", .delay = std::chrono::milliseconds(1500)});

  auto got = Await(CallGet(fake.BaseUrl() + "/user", {{"token", "t"}, {"uid", "1"}}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "q=token=t&uid=1");

  auto posted = Await(CallPostForm(fake.BaseUrl() + "/form", {{"a", "x y"}},
                                   {{"Content-Type", "application/x-www-form-urlencoded"}}));
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  EXPECT_EQ(*posted, "application/x-www-form-urlencoded|a=x+y");

  auto refused = Await(CallGet(fake.BaseUrl() + "/refused", {{"token", "secret-token"}}));
  ASSERT_FALSE(refused.has_value());
  // CallGet turns status 503 into an error that names the status but must not show the token from
  // the query.
  EXPECT_NE(refused.error().message().find("503"), std::string::npos) << refused.error().message();
  EXPECT_EQ(refused.error().message().find("secret-token"), std::string::npos);

  // The route answers after 1500 ms, so a limit of 200 ms runs out well before the reply.
  auto slow = Await(CallGet(fake.BaseUrl() + "/slow", {}, {}, std::chrono::milliseconds(200)));
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().message().find("deadline exceeded"), std::string::npos)
      << slow.error().message();

  // A request without a deadline of its own gets the adapters' one.
  httpclient::Request req;
  req.url = fake.BaseUrl() + "/refused";
  auto resp = Await(CallDo(req));
  // Unlike CallGet, CallDo hands the 503 back as a response and leaves judging the status to its
  // caller.
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->statusCode, 503);
  EXPECT_EQ(CallContext().deadline.has_value(), true);

  // The pooled client reads any status; the test deadline reaches every call.
  auto fast = Await(CallFastGet(fake.BaseUrl() + "/refused", {{"k", "a&b"}}));
  ASSERT_TRUE(fast.has_value()) << fast.error().message();
  EXPECT_EQ(fast->statusCode, 503);
  EXPECT_EQ(fake.Requests().back().target, "/refused?k=a%26b");
  SetCallTimeoutForTest(std::chrono::milliseconds(200));
  auto late = Await(CallFastGet(fake.BaseUrl() + "/slow", {}));
  auto lateGet = Await(CallGet(fake.BaseUrl() + "/slow", {}));
  // Set back before the assertions: a failing ASSERT leaves the test at once, and the 200 ms would
  // stay in force for later tests.
  SetCallTimeoutForTest(std::chrono::steady_clock::duration::zero());
  ASSERT_FALSE(late.has_value());
  ASSERT_FALSE(lateGet.has_value());
  EXPECT_NE(lateGet.error().message().find("deadline exceeded"), std::string::npos);
}

}  // namespace
}  // namespace thirdparty
