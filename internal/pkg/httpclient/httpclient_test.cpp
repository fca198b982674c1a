/*
 * Exercises the client end to end against local HTTP fakes, checking both what the caller gets
 * back and what arrived at the server. A test registers routes, runs a call to completion through
 * a blocking wait on the process's I/O executor, then compares the result with the requests or
 * connections the fake recorded. The trusted-root file, the shared client's limits and the
 * environment are process-wide, so the tests that depend on them set them first, and those that
 * change limits or environment put them back.
 */
#include "internal/pkg/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <map>
#include <thread>

#include <sys/socket.h>
#include <vector>

#include "internal/pkg/runtime/io.h"
#include "tests/support/http_fake.h"
#include "tests/support/test_ca.h"

namespace httpclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::HttpFake;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// Turns a lazy task into a blocking call: the coroutine runs on the I/O executor while the test
// thread waits on the future. It must not be called from a coroutine on that executor, where the
// wait would hold up a thread the task may need. An exception from the task is rethrown by get().
template <class T>
T Await(Task<T> task) {
  runtime::Io().Start();
  return asio::co_spawn(runtime::Io().executor(), std::move(task), asio::use_future).get();
}

// Folds both outcomes into one string so that a single comparison covers them. The "<ok: ...>"
// wrapping keeps a body such as "404 Not Found" from passing for an error text.
std::string ErrorOf(const runtime::Result<std::string>& r) {
  return r ? "<ok: " + *r + ">" : r.error().message();
}

// googletest builds a new fixture for each test, so routes, recorded requests and connection
// counts start empty every time.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTLSCAFile(testsupport::TestCA::Shared().caFile()); }
  HttpFake fake;
};

TEST_F(HttpClientTest, HelpersTakeOnlyStatus200AfterRedirects) {
  fake.Route("GET", "/ok", {.body = "fine"});
  fake.Route("*", "/created", {.status = 201, .body = "made"});
  fake.Route("*", "/empty", {.status = 204});
  fake.Route("*", "/fail", {.status = 500, .body = "oops"});
  fake.Redirect("GET", "/moved", "/ok", 301);
  // The status after the last hop decides: this path answers 302, then 201, so the caller sees
  // "201 Created" as an error although the redirect itself worked.
  fake.Redirect("GET", "/moved-created", "/created", 302);
  fake.Route("POST", "/ok", {.body = "posted"});
  // A 307 keeps method and body, so the second hop must find the POST route of /ok. The two routes
  // answer differently, "posted" against "fine", which would reveal a switch to GET.
  fake.Redirect("POST", "/post-moved", "/ok", 307);
  struct Case {
    std::string method, path, want;
  };
  const Case cases[] = {
      {"GET", "/ok", "<ok: fine>"},
      {"GET", "/created", "201 Created"},
      {"GET", "/empty", "204 No Content"},
      {"GET", "/fail", "500 Internal Server Error"},
      {"GET", "/missing", "404 Not Found"},
      {"GET", "/moved", "<ok: fine>"},
      {"GET", "/moved-created", "201 Created"},
      {"POST", "/created", "201 Created"},
      {"POST", "/post-moved", "<ok: posted>"},
      {"POSTMAP", "/created", "201 Created"},
      {"POSTMAP", "/post-moved", "<ok: posted>"},
  };
  for (const auto& c : cases) {
    auto ctx = Context::WithTimeout(5s);
    std::string url = fake.BaseUrl() + c.path;
    // Exactly one of the three conditions below assigns this, as the table holds no other method
    // names. "POSTMAP" is only a label; on the wire it is a POST too.
    runtime::Result<std::string> got;
    if (c.method == "GET") got = Await(Get(ctx, url, {}, {}, false));
    if (c.method == "POST") got = Await(Post(ctx, url, "x=1", {}, false));
    if (c.method == "POSTMAP") got = Await(PostMap(ctx, url, {{"x", "1"}}, {}, false));
    EXPECT_EQ(ErrorOf(got), c.want) << c.method << " " << c.path;
  }
}

TEST_F(HttpClientTest, GetPutsParametersInUnescapedButKeepsThemApart) {
  fake.Route("GET", "/q", {.body = "q"});
  ASSERT_TRUE(Await(Get({}, fake.BaseUrl() + "/q", {{"a", "x y&z=1"}}, {}, false)));
  ASSERT_TRUE(Await(Get({}, fake.BaseUrl() + "/q?k=1", {{"b", "2"}}, {}, false)));
  ASSERT_TRUE(Await(Get({}, fake.BaseUrl() + "/q", {}, {}, false)));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The space cannot stand in the line; "&" would start another parameter.
  EXPECT_EQ(reqs[0].target, "/q?a=x%20y%26z=1");
  EXPECT_EQ(reqs[1].target, "/q?k=1?b=2");
  // With no parameters the URL stays as it was, without a trailing "?".
  EXPECT_EQ(reqs[2].target, "/q");
}

TEST_F(HttpClientTest, BodiesAndHeadersAsSent) {
  fake.Route("POST", "/p", {.body = "ok"});
  ASSERT_TRUE(
      Await(Post({}, fake.BaseUrl() + "/p", "raw body", {{"content-type", "text/plain"}}, false)));
  // The pairs are given out of order on purpose: the map sorts them, so the form is "a=1&b=x+y",
  // with the space written as "+".
  ASSERT_TRUE(Await(PostMap({}, fake.BaseUrl() + "/p", {{"b", "x y"}, {"a", "1"}}, {}, false)));
  ASSERT_TRUE(Await(PostMap({}, fake.BaseUrl() + "/p", {}, {}, false)));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, "raw body");
  // "raw body" is 8 bytes long; a plain Post declares that length, unlike the streamed form.
  EXPECT_EQ(reqs[0].Header("Content-Length"), "8");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[0].Header("Expect"), "");
  // The form travels as a stream: chunked, no length, no content type of our own.
  EXPECT_EQ(reqs[1].body, "a=1&b=x+y");
  EXPECT_EQ(reqs[1].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reqs[1].Header("Content-Length"), "");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "");
  // An empty form has nothing to stream, so the request carries neither a body nor chunked
  // framing.
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[2].Header("Transfer-Encoding"), "");
}

TEST_F(HttpClientTest, KeysDifferingInCaseAreOneFieldTheLaterInTheMapWins) {
  fake.Route("*", "/h", {.body = "h"});
  // Map order: "Content-Type" < "X-TOKEN" < "X-Token" < "content-type" < "x-empty" < "x-token".
  const Values header = {{"Content-Type", "text/a"}, {"content-type", "text/b"},
                         {"X-TOKEN", "3"},           {"X-Token", "1"},
                         {"x-token", "2"},           {"X-Empty", "v"},
                         {"x-empty", ""}};
  const std::string url = fake.BaseUrl() + "/h";
  ASSERT_TRUE(Await(Get({}, url, {}, header, false)));
  // The URL is plain http although the flag is true: this takes the call through the private
  // transport without needing a TLS server, so that path's headers are checked as well.
  ASSERT_TRUE(Await(Post({}, url, "d", header, true)));
  ASSERT_TRUE(Await(PostMap({}, url, {{"a", "1"}}, header, false)));
  ASSERT_TRUE(Await(FastGet(url, {}, header)));
  Request own("PUT", url);
  own.header = header;
  ASSERT_TRUE(Await(HTTPRequest(std::move(own))));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.method);
    // Values are gathered in a list per lower-cased name, so a field sent twice shows up as two
    // entries instead of one overwriting the other.
    std::map<std::string, std::vector<std::string>> seen;
    for (const auto& [k, v] : r.headers) {
      std::string lower = k;
      // std::tolower is undefined for negative values, which a plain char may hold; the cast rules
      // them out.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen[lower].push_back(v);
    }
    // In map order "content-type" follows "Content-Type", so "text/b" replaces "text/a". The same
    // rule leaves "2" out of "3", "1", "2" for the token.
    EXPECT_EQ(seen["content-type"], std::vector<std::string>{"text/b"});
    EXPECT_EQ(seen["x-token"], std::vector<std::string>{"2"});
    // An empty value must still be sent as a field. Were it left out, the lookup would give an
    // empty list, which differs from a list holding one empty string.
    EXPECT_EQ(seen["x-empty"], std::vector<std::string>{""});
  }
}

TEST_F(HttpClientTest, HeaderInjectionIsRefusedBeforeSending) {
  fake.Route("GET", "/h", {.body = "h"});
  // Sent as it stands, the CR LF would end this field and start a second one named X-Evil.
  auto got = Await(Get({}, fake.BaseUrl() + "/h", {}, {{"X-A", "1\r\nX-Evil: 2"}}, false));
  EXPECT_EQ(ErrorOf(got), "net/http: invalid header field value for \"X-A\"");
  // The explicit length 3 keeps the NUL and the "b"; built from the literal alone, the string
  // would stop at "a". Only a GET route exists here, so failure alone would not show that nothing
  // was sent; the request count at the end does.
  auto nul = Await(Post({}, fake.BaseUrl() + "/h", "", {{"X-A", std::string("a\0b", 3)}}, false));
  EXPECT_FALSE(nul);
  auto name = Await(Get({}, fake.BaseUrl() + "/h", {}, {{"X-A\nB", "v"}}, false));
  EXPECT_FALSE(name);
  // The same line break, this time from a query parameter, would end the request line and add a
  // Host field.
  auto line = Await(Get({}, fake.BaseUrl() + "/h", {{"a", "1\r\nHost: evil"}}, {}, false));
  EXPECT_FALSE(line);
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST_F(HttpClientTest, RedirectsOnlyToHttpAndHttps) {
  fake.Redirect("GET", "/away", "ftp://127.0.0.1/file");
  auto got = Await(Get({}, fake.BaseUrl() + "/away", {}, {}, false));
  ASSERT_FALSE(got);
  // The one request is the redirect itself; the client stops there with an error instead of
  // handing the redirect response to the caller.
  EXPECT_EQ(fake.RequestCount(), 1u);
  auto direct = Await(Get({}, "ftp://127.0.0.1/file", {}, {}, false));
  EXPECT_EQ(ErrorOf(direct), "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpClientTest, DeadlineAndCancellation) {
  fake.Route("*", "/slow", {.body = "late", .delay = 3s});
  const std::string slow = fake.BaseUrl() + "/slow";
  // A lambda rather than one shared value, because a Context holds an absolute time point: made
  // once, it would already have passed by the second call.
  auto ctx = [] { return Context::WithTimeout(200ms); };
  // The token goes out in the query, yet the expected text names the URL without it.
  EXPECT_EQ(ErrorOf(Await(Get(ctx(), slow + "?token=abc", {}, {}, false))),
            "Get \"" + slow + "\": context deadline exceeded");
  EXPECT_EQ(ErrorOf(Await(Post(ctx(), slow, "b", {}, false))),
            "Post \"" + slow + "\": context deadline exceeded");
  EXPECT_EQ(ErrorOf(Await(PostMap(ctx(), slow, {{"a", "1"}}, {}, true))),
            "Post \"" + slow + "\": context deadline exceeded");
  Request r("GET", slow);
  r.ctx = ctx();
  auto viaShared = Await(HTTPRequest(std::move(r)));
  ASSERT_FALSE(viaShared);
  EXPECT_EQ(viaShared.error().message(), "Get \"" + slow + "\": context deadline exceeded");
  // The deadline passed a second ago. /ok has no route until later in this test, so a request that
  // did go out would yield a status line instead of the deadline text.
  auto expired = Await(
      Get(Context{std::chrono::steady_clock::now() - 1s}, fake.BaseUrl() + "/ok", {}, {}, false));
  EXPECT_EQ(ErrorOf(expired), "Get \"" + fake.BaseUrl() + "/ok\": context deadline exceeded");

  // Cancelled by the awaiting coroutine: the transfer is removed, the loop goes on.
  auto raced = Await([&]() -> Task<int> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // No deadline is set, so only cancellation can end this call before the 3-second reply.
    auto call = Get(Context::Background(), fake.BaseUrl() + "/slow", Values(), Values(), false);
    // The operator cancels whichever side loses and yields a variant: index 0 if the call finished
    // first, 1 if the timer did. At 100 ms against 3 s the timer must win.
    auto r = co_await (std::move(call) || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(raced, 1);
  fake.Route("GET", "/ok", {.body = "fine"});
  // A normal call afterwards shows that the cancelled transfer left the loop working.
  EXPECT_EQ(ErrorOf(Await(Get({}, fake.BaseUrl() + "/ok", {}, {}, false))), "<ok: fine>");
}

TEST_F(HttpClientTest, ErrorTextsCarryNoSecrets) {
  // Nothing listens on port 1 of loopback.
  auto got = Await(Get({}, "http://user:pw@127.0.0.1:1/x", {{"token", "abc"}}, {}, false));
  ASSERT_FALSE(got);
  const std::string& text = got.error().message();
  // The expected prefix has neither the user information nor the query, while host, port and path
  // stay so the failing target can still be told.
  EXPECT_TRUE(text.starts_with("Get \"http://127.0.0.1:1/x\": ")) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
}

TEST_F(HttpClientTest, ResponseBodyIsCapped) {
  // The limit is inclusive: 8 << 20 is 8388608 bytes, which is accepted, while 8388609 is refused.
  fake.Route("GET", "/big", {.body = std::string(kMaxBodyBytes + 1, 'x')});
  fake.Route("GET", "/full", {.body = std::string(kMaxBodyBytes, 'x')});
  EXPECT_EQ(ErrorOf(Await(Get({}, fake.BaseUrl() + "/big", {}, {}, false))),
            "Get \"" + fake.BaseUrl() + "/big\": response body larger than 8388608 bytes");
  auto full = Await(Get({}, fake.BaseUrl() + "/full", {}, {}, false));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kMaxBodyBytes);
}

TEST_F(HttpClientTest, ConnectionsReusedExceptOnAPrivateTransport) {
  fake.Route("*", "/r", {.body = "r"});
  ASSERT_TRUE(Await(Get({}, fake.BaseUrl() + "/r", {}, {}, false)));
  ASSERT_TRUE(Await(Post({}, fake.BaseUrl() + "/r", "", {}, false)));
  // Get and Post both use the default transport, so the second call reuses the first one's
  // connection.
  EXPECT_EQ(fake.ConnectionCount(), 1u);
  ASSERT_TRUE(Await(Post({}, fake.BaseUrl() + "/r", "", {}, true)));
  ASSERT_TRUE(Await(PostMap({}, fake.BaseUrl() + "/r", {{"a", "1"}}, {}, true)));
  // Each call with the flag set opened a connection of its own: 1 shared plus 2 private makes 3.
  // The last call did not pick up the private connection of the one before it.
  EXPECT_EQ(fake.ConnectionCount(), 3u);
}

TEST_F(HttpClientTest, HTTPRequestGivesAnyStatusWithHeaders) {
  // The handler echoes the body and one header field, so the response alone shows what the server
  // received, here with a status that the string helpers would have turned into an error.
  fake.Route("PUT", "/obj", [](const HttpRequest& r) {
    return HttpReply{
        .status = 403, .headers = {{"X-Seen", r.Header("X-Custom-Name")}}, .body = r.body};
  });
  fake.Route("GET", "/obj", {.headers = {{"Content-MD5", "abc=="}}, .body = "body"});
  Request putReq("PUT", fake.BaseUrl() + "/obj");
  putReq.header = {{"x-custom-name", "v"}};
  putReq.body = "data";
  auto put = Await(HTTPRequest(std::move(putReq)));
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->statusCode, 403);
  EXPECT_EQ(put->status, "403 Forbidden");
  EXPECT_EQ(put->body, "data");
  EXPECT_EQ(put->header.Get("x-seen"), "v");
  // The GET route also answers HEAD. The headers arrive as for a GET, but there is no body, and
  // the client must not wait for one.
  auto head = Await(HTTPRequest(Request("HEAD", fake.BaseUrl() + "/obj")));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->statusCode, 200);
  EXPECT_EQ(head->header.Get("content-md5"), "abc==");
  EXPECT_EQ(head->body, "");
}

// Has no plain fake as a member; each test builds TLS fakes with the certificate or delay it
// needs.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTLSCAFile(testsupport::TestCA::Shared().caFile()); }
};

TEST_F(HttpsTest, VerifiesTheCertificateChainAndName) {
  HttpFake tls({.tls = true});
  tls.Route("*", "/s", {.body = "secure"});
  EXPECT_EQ(ErrorOf(Await(Get({}, tls.BaseUrl() + "/s", {}, {}, true))), "<ok: secure>");
  // Reaches the same server by its other name, as the certificate covers both the address and
  // localhost.
  EXPECT_EQ(ErrorOf(Await(PostMap({}, tls.LocalhostUrl() + "/s", {{"a", "1"}}, {}, true))),
            "<ok: secure>");

  // Declared before the fake that is given its address, so it is also destroyed after it. Its root
  // is not in the file set by SetUp, so the chain cannot be verified.
  testsupport::TestCA other("some other CA");
  HttpFake stranger({.tls = true, .ca = &other});
  stranger.Route("GET", "/s", {.body = "secure"});
  auto refused = Await(Get({}, stranger.BaseUrl() + "/s", {}, {}, true));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("SSL certificate problem"), std::string::npos)
      << refused.error().message();
  // Verification fails during the handshake, before any HTTP is sent, so the server must have seen
  // no request.
  EXPECT_EQ(stranger.RequestCount(), 0u);

  // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
  tls.Route("GET", "/n", {.body = "n"});
  std::string other_host = tls.BaseUrl();
  other_host.replace(other_host.find("127.0.0.1"), 9, "127.0.0.2");
  auto wrongName = Await(Get({}, other_host + "/n", {}, {}, true));
  EXPECT_FALSE(wrongName);
}

// The shared client's TCP connect and TLS handshake have limits of their own (scaled down).
TEST_F(HttpsTest, SharedClientGivesTheHandshakeItsOwnLimitAfterTheConnect) {
  // The limits are process-wide and a failed ASSERT returns early, so a destructor puts them back
  // on every way out. The empty arguments are zero durations, which restore the defaults.
  struct Restore {
    ~Restore() { SetSharedClientLimitsForTest({}, {}); }
  } restore;
  // The handshake delay of 400 ms is longer than the 100 ms connect limit: if that limit covered
  // the handshake as well, the first call would fail.
  SetSharedClientLimitsForTest(100ms, 5s);
  HttpFake slowHandshake({.tls = true, .handshakeDelay = 400ms});
  slowHandshake.Route("GET", "/s", {.body = "secure"});
  slowHandshake.Route("GET", "/late", {.body = "late", .delay = 300ms});
  auto first = Await(HTTPRequest(Request("GET", slowHandshake.BaseUrl() + "/s")));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->body, "secure");
  // A reused connection is connected: a slow answer on it is not a slow connect.
  auto reused = Await(HTTPRequest(Request("GET", slowHandshake.BaseUrl() + "/late")));
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(reused->body, "late");
  // Confirms that the second call really used the first connection; on a new one its 300 ms answer
  // would prove nothing about reuse.
  EXPECT_EQ(slowHandshake.ConnectionCount(), 1u);

  // The limits are now the other way round: a generous connect and 100 ms for a handshake that is
  // delayed by 2 s, so only the handshake limit can expire.
  SetSharedClientLimitsForTest(5s, 100ms);
  HttpFake tooSlow({.tls = true, .handshakeDelay = 2s});
  tooSlow.Route("GET", "/s", {.body = "secure"});
  auto late = Await(HTTPRequest(Request("GET", tooSlow.BaseUrl() + "/s")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Get \"" + tooSlow.BaseUrl() + "/s\": TLS handshake timeout");
  EXPECT_EQ(tooSlow.RequestCount(), 0u);

  // A listener whose accept queue is full leaves further connects unanswered.
  SetSharedClientLimitsForTest(100ms, 5s);
  // Never run: it exists only because asio sockets need a context, and every operation on them
  // here is synchronous.
  asio::io_context io;
  asio::ip::tcp::acceptor full(io);
  full.open(asio::ip::tcp::v4());
  // Port 0 lets the kernel choose a free one, which is read back through local_endpoint() below.
  full.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  // Linux still queues a connection with a backlog of 0, so several connects are made to fill the
  // queue. Nothing is ever accepted.
  full.listen(0);
  // Keeps the sockets open until the test ends; closing them could free room in the queue.
  std::vector<asio::ip::tcp::socket> queued;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back(io);
    queued.back().open(asio::ip::tcp::v4());
    // Without this, a connect that finds the queue full would block the test thread.
    queued.back().non_blocking(true);
    auto to = full.local_endpoint();
    // Not asio's connect: it waits for the answer even on a non-blocking socket.
    (void)::connect(queued.back().native_handle(), to.data(), to.size());
  }
  const std::string unanswered =
      "http://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/s";
  Request stuck("GET", unanswered);
  stuck.ctx = Context::WithTimeout(20s);  // bounds the test should the connect go through
  auto noConnect = Await(HTTPRequest(std::move(stuck)));
  ASSERT_FALSE(noConnect);
  // The text tells which limit fired: the 20-second deadline would have read "context deadline
  // exceeded".
  EXPECT_EQ(noConnect.error().message(), "Get \"" + unanswered + "\": connect timeout");
}

TEST_F(HttpClientTest, FastClientAnyStatusNoRedirectTimeout) {
  fake.Route("GET", "/e", {.status = 500, .body = "err"});
  fake.Redirect("GET", "/moved", "/e");
  fake.Route("GET", "/slow", {.body = "late", .delay = 3s});
  auto e = Await(FastGet(fake.BaseUrl() + "/e", {{"a", "1"}}, {{"x-h", "v"}}));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->statusCode, 500);
  EXPECT_EQ(e->body, "err");
  auto moved = Await(FastGet(fake.BaseUrl() + "/moved", {}, {}));
  ASSERT_TRUE(moved);
  // The redirect is handed back as the answer, since the fast client does not follow it.
  EXPECT_EQ(moved->statusCode, 302);
  auto client = NewClient();
  // The limit is passed as a transport time-out, not as a deadline in the request's Context, so
  // the error is the bare "timeout" without method and URL.
  auto slow = Await(client->DoRequestWithTimeout(fake.BaseUrl() + "/slow", Request{}, 200ms));
  EXPECT_EQ(slow ? std::string("<ok>") : slow.error().message(), "timeout");
  auto reqs = fake.Requests();
  // At least two, not exactly three: the check relies only on the first two requests, whatever was
  // recorded of the timed-out one.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/e?a=1");
  EXPECT_EQ(reqs[0].Header("X-H"), "v");
}

TEST_F(HttpClientTest, NewClientAppliesOptionsInOrder) {
  // Concurrency is set twice with another option between: 3, then 2, so the later one stands and
  // the time-out is kept.
  auto c = NewClient({[](Options& o) { o.Concurrency = 3; }, [](Options& o) { o.Timeout = 1s; },
                      [](Options& o) { o.Concurrency = 2; }});
  EXPECT_EQ(c->concurrency(), 2);
  EXPECT_EQ(c->timeout(), 1s);
  EXPECT_EQ(NewClient()->concurrency(), 1024);
  EXPECT_EQ(NewClient()->timeout(), 5s);
  // A concurrency of 0 would leave no slot to take, and callers wait without limit, so it is
  // raised to 1.
  EXPECT_EQ(NewClient({[](Options& o) { o.Concurrency = 0; }})->concurrency(), 1);
}

TEST_F(HttpClientTest, SlotWaitComesBeforeTheTimeOut) {
  fake.Route("GET", "/hold", {.body = "held", .delay = 1200ms});
  fake.Route("GET", "/quick", {.body = "quick"});
  // With a single slot the second call cannot start until the first has finished.
  auto client = NewClient({[](Options& o) { o.Concurrency = 1; }});
  runtime::Io().Start();
  // Started without waiting for its result. The loop below holds the test back until the fake has
  // seen the request, so the slot is certainly taken before the second call begins.
  auto first = asio::co_spawn(runtime::Io().executor(),
                              client->DoRequestWithTimeout(fake.BaseUrl() + "/hold", {}, 5s),
                              asio::use_future);
  while (fake.RequestCount() == 0) std::this_thread::sleep_for(5ms);
  // Waits for the slot longer than its own time-out, then gets through.
  auto second = Await(client->DoRequestWithTimeout(fake.BaseUrl() + "/quick", {}, 600ms));
  // The slot stays taken for most of the 1200 ms reply, twice the 600 ms allowed here. Had the
  // time-out counted the wait, this call would have failed.
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "quick");
  auto held = first.get();
  ASSERT_TRUE(held);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The fake's record confirms that /quick was sent only after /hold.
  EXPECT_EQ(reqs[0].path, "/hold");
  EXPECT_EQ(reqs[1].path, "/quick");

  // A failed call gives its slot back too.
  fake.Route("GET", "/stuck", {.body = "late", .delay = 3s});
  auto stuck = Await(client->DoRequestWithTimeout(fake.BaseUrl() + "/stuck", {}, 100ms));
  EXPECT_EQ(stuck ? std::string("<ok>") : stuck.error().message(), "timeout");
  // The second way to fail: the connect itself, where /stuck failed by time-out.
  auto bad = Await(client->DoRequestWithTimeout("http://127.0.0.1:1/", {}, 1s));
  EXPECT_FALSE(bad);
  // There is only one slot, so had either failed call kept it, this one would wait forever instead
  // of failing.
  EXPECT_TRUE(Await(client->DoRequestWithTimeout(fake.BaseUrl() + "/quick", {}, 5s)));
}

TEST_F(HttpClientTest, ManyCallsInFlightOnFewThreads) {
  fake.Route("GET", "/n", {.body = "n", .delay = 50ms});
  runtime::Io().Start();
  std::vector<std::future<runtime::Result<Response>>> calls;
  // 200 calls stay below the default client's 1024 slots, so none waits for one. One after
  // another, the 50 ms replies would take 10 s.
  for (int i = 0; i < 200; ++i) {
    calls.push_back(asio::co_spawn(runtime::Io().executor(), FastGet(fake.BaseUrl() + "/n", {}, {}),
                                   asio::use_future));
  }
  int ok = 0;
  // Counts completed exchanges, not 200 replies: any status counts as a success for FastGet.
  for (auto& c : calls) ok += c.get().has_value() ? 1 : 0;
  EXPECT_EQ(ok, 200);
}

}  // namespace
}  // namespace httpclient

namespace httpclient {
namespace {

// The proxy named by the environment carries calls to other hosts; loopback goes direct.
TEST(ProxyFromEnvironment, UsedForOtherHostsNotForLoopback) {
  HttpFake proxy;
  // Matches any method and target, as the proxy is asked for URLs of other hosts.
  proxy.Route("*", "*", {.body = "via proxy"});
  HttpFake direct;
  direct.Route("GET", "/d", {.body = "direct"});
  // Only this proxy setting counts here (the environment's own is put back after).
  const char* names[] = {"http_proxy", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"};
  // The optional keeps a variable that was unset apart from one set to an empty string. The value
  // is copied because the pointer from getenv may not survive the changes below.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(n);
  }
  ::setenv("http_proxy", proxy.BaseUrl().c_str(), 1);
  // Names under .invalid never resolve, so a reply to this call can only have come through the
  // proxy.
  auto viaProxy = Await(Get({}, "http://words.invalid/list", {}, {}, false));
  auto loopback = Await(Get({}, direct.BaseUrl() + "/d", {}, {}, false));
  // The environment is put back before the first assertion, because a failing ASSERT returns at
  // once and would leave later tests with this proxy.
  for (const auto& [n, v] : saved) {
    if (v) {
      ::setenv(n.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(n.c_str());
    }
  }
  ASSERT_EQ(proxy.RequestCount(), 1u) << ErrorOf(viaProxy);
  // A proxy receives the full URL as the request target, not just the path.
  EXPECT_EQ(proxy.Requests()[0].target, "http://words.invalid/list");
  // no_proxy was unset for this call, so going direct comes from the client's own treatment of
  // loopback.
  EXPECT_EQ(ErrorOf(loopback), "<ok: direct>");
  EXPECT_EQ(direct.RequestCount(), 1u);
}

}  // namespace
}  // namespace httpclient
