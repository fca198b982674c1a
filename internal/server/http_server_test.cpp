/*
 * Exercises the HTTP server end to end over loopback TCP: a fixture runs a real server on a free
 * port, and clients send it hand-written request bytes or WebSocket messages. Routes and the
 * optional upgrade handler go into the shared table first; Start then binds, starts the runtime
 * and keeps the result of Serve in a future. Server coroutines run on the runtime's threads while
 * the test thread blocks on client reads, so Gate's atomics are the signal between a held handler
 * and its test. Teardown releases that handler, shuts the server down, waits for Serve to return
 * and only then stops the runtime.
 */
#include "internal/server/http_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"
#include "internal/server/test_client.h"
#include "internal/server/websocket.h"

namespace server {
namespace {

using namespace server::testing;
using namespace std::chrono_literals;

// Lets a test hold a handler inside its request until it says so.
struct Gate {
  // Set by the handler on a runtime thread and read by the test thread; `open` goes the other way.
  // Both are atomic because no lock guards them.
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  // Polls `open` on a 2 ms timer instead of blocking, so the runtime thread stays free for other
  // connections while the handler is held. `entered` is set before the first wait, so a test that
  // sees it knows the request has reached its handler.
  asio::awaitable<void> Pass() {
    entered = true;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!open) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  // Gives up after 5000 sleeps of 1 ms, about five seconds at least. The assertion returns from
  // this helper only, so on a timeout the test is marked failed but keeps running.
  void WaitEntered() {
    for (int i = 0; i < 5000 && !entered; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered.load());
  }
};

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes.Handle("/echo", [](const HTTPRequest& r, HTTPResponse& w) -> asio::awaitable<void> {
      w.Write(r.method + ":" + r.body + ":" + r.rawQuery);
      co_return;
    });
    routes.Handle("/hdr", [](const HTTPRequest& r, HTTPResponse& w) -> asio::awaitable<void> {
      w.Write(std::string(r["x-a"]) + "|" + std::string(r.Header("X-B")) + "|" +
              std::to_string(r.Values("X-A").size()) + "|" + r.host + "|" +
              r.remoteAddr.substr(0, 10));
      co_return;
    });
    routes.Handle("/json", [](const HTTPRequest&, HTTPResponse& w) -> asio::awaitable<void> {
      w.status = 201;
      w.SetHeader("Content-Type", "application/json");
      w.Write("{}");
      co_return;
    });
    routes.Handle("/empty",
                  [](const HTTPRequest&, HTTPResponse&) -> asio::awaitable<void> { co_return; });
    routes.Handle("/fault", [](const HTTPRequest&, HTTPResponse&) -> asio::awaitable<void> {
      // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
      // exception therefore surfaces when the handler is awaited, not when it is called.
      throw std::runtime_error("handler fault");
      co_return;
    });
    // Reached through "/l%61" as well: 0x61 is "a", so the answer shows that routing and r.path
    // both use the decoded path.
    routes.Handle("/la", [](const HTTPRequest& r, HTTPResponse& w) -> asio::awaitable<void> {
      w.Write(r.path);
      co_return;
    });
    // Captures the fixture for its gate, so the fixture has to outlive any request still held
    // here.
    routes.Handle("/slow", [this](const HTTPRequest&, HTTPResponse& w) -> asio::awaitable<void> {
      co_await gate.Pass();
      w.Write("done");
    });
  }
  void TearDown() override {
    // Opened before the shutdown: a handler still held at the gate would otherwise keep the drain
    // waiting until shutdownTimeout.
    gate.open = true;
    if (srv) {
      srv->Shutdown();
      // Not valid when Start stopped at a failed assertion, or when the test has already taken the
      // result out of the future.
      if (served.valid()) {
        EXPECT_TRUE(Wait(served).has_value());
      }
    }
    rt.Stop();
  }
  // Overrides the caller's address and port, so tests set only limits and timeouts and read the
  // real port from srv->Port(). Listening happens before Serve is spawned: a client may connect as
  // soon as Start returns, since the kernel queues the connection until it is accepted.
  void Start(HTTPServerOptions opt = {}) {
    opt.address = "127.0.0.1";
    opt.port = 0;
    srv = HTTPServer::New(rt.executor(), routes, opt);
    ASSERT_TRUE(srv->Listen().has_value());
    rt.Start();
    served = asio::co_spawn(rt.executor(), srv->Serve(), asio::use_future);
  }
  // Call before Start, because the table must not change while a server reads it. The handler
  // answers what one read returned, up to 1024 bytes, prefixed with the path: "hi" on "/echo/"
  // comes back as "/echo/:hi". A read or write error makes it return, which ends the connection.
  void WithEchoUpgrade() {
    routes.HandleUpgrade([](std::shared_ptr<WebSocketConn> c,
                            const HTTPRequest& r) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(1024);
      for (;;) {
        auto [ec, n] = co_await c->ReadSome(buf);
        if (ec) co_return;
        std::string reply = r.path + ":" + std::string(buf.begin(), buf.begin() + n);
        if (co_await c->Write({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}))
          co_return;
      }
    });
  }
  // Content-Length is written even for an empty body. `extra` is inserted as it stands, so each
  // header line in it must end with its own CRLF or it would run into Content-Length.
  static std::string Req(std::string method, std::string target, std::string body = "",
                         std::string extra = "") {
    if (target == "/hdr") extra += "X-A: 1\r\nx-b: 2\r\nX-a: 3\r\n";
    return method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the server before the routes
  // it refers to and before the runtime it runs on.
  runtime::IoRuntime rt{2, 1};
  RouteTable routes;
  Gate gate;
  std::shared_ptr<HTTPServer> srv;
  std::future<runtime::Status> served;
  ClientLoop loop;
};

TEST_F(HTTPServerTest, RouteTableMatchesExactPathsWhateverTheMethod) {
  Start();
  // The rows pin the edges of matching: a trailing slash or another letter case misses the route,
  // the query stays encoded ("b=%20"), and a broken escape such as "%zz" gives 400 rather than
  // 404. "/empty" sends no body and so gets no Content-Type.
  struct Case {
    std::string method, target, body;
    int status;
    std::string wantBody, wantType;
  } cases[] = {
      {"GET", "/echo", "", 200, "GET::", "text/plain; charset=utf-8"},
      {"POST", "/echo?a=1&b=%20", "x=1", 200, "POST:x=1:a=1&b=%20", "text/plain; charset=utf-8"},
      {"DELETE", "/echo", "", 200, "DELETE::", "text/plain; charset=utf-8"},
      {"PATCH", "/json", "", 201, "{}", "application/json"},
      {"GET", "/empty", "", 200, "", ""},
      {"GET", "/l%61", "", 200, "/la", "text/plain; charset=utf-8"},
      {"GET", "/echo/", "", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/ECHO", "", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/", "", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/bad%zz", "", 400, "400 Bad Request", "text/plain; charset=utf-8"},
      {"GET", "/hdr", "", 200, "1|2|2|t|127.0.0.1:", "text/plain; charset=utf-8"},
  };
  // A new connection per row keeps one request's outcome from affecting the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawClient cl(loop, srv->Port());
    cl.Write(Req(c.method, c.target, c.body));
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.wantBody);
    EXPECT_EQ(std::string((*res)[http::field::content_type]), c.wantType);
  }
}

TEST_F(HTTPServerTest, KeepAliveAndHTTP10) {
  Start();
  RawClient cl(loop, srv->Port());
  // Two requests in one write, then a third: all on one connection, in order.
  cl.Write(Req("POST", "/echo", "one") + Req("POST", "/echo", "two"));
  cl.Write(Req("POST", "/echo", "three"));
  for (std::string want : {"POST:one:", "POST:two:", "POST:three:"}) {
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), want);
    EXPECT_TRUE(res->keep_alive());
  }
  // HTTP/1.1 keeps connections open by default, so here it is the client's header that makes the
  // server close after answering.
  cl.Write("GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(cl.Read());
  EXPECT_TRUE(cl.ClosedByServer());

  // HTTP/1.0 has the opposite default: without a keep-alive header the connection ends after the
  // response. The request also does without a Host header.
  RawClient old(loop, srv->Port());
  old.Write("GET /echo HTTP/1.0\r\n\r\n");
  auto res = old.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET::");
  EXPECT_TRUE(old.ClosedByServer());
}

TEST_F(HTTPServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Start();
  RawClient cl(loop, srv->Port());
  cl.Write("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The interim response is exactly 25 bytes, blank line included. The client holds the body back
  // until it arrives, so a server that waited for the body first would leave both sides stuck.
  EXPECT_EQ(cl.ReadHead().substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  cl.Write("hello");
  auto res = cl.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "POST:hello:");
}

TEST_F(HTTPServerTest, BodyCap) {
  HTTPServerOptions opt;
  opt.maxBodyBytes = 16;
  Start(opt);
  {
    RawClient cl(loop, srv->Port());
    // The cap is inclusive: 16 bytes pass, and the 17 declared in the next block do not.
    cl.Write(Req("POST", "/echo", std::string(16, 'a')));
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
  }
  {  // declared too long: refused before the body is sent, even with 100-continue
    RawClient cl(loop, srv->Port());
    cl.Write(
        "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n");
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 413);
    EXPECT_TRUE(cl.ClosedByServer());
  }
  {  // chunked past the cap
    RawClient cl(loop, srv->Port());
    // Chunk sizes are hexadecimal, so each "a" announces 10 bytes. No total is declared, and the
    // cap of 16 is passed only within the second chunk, at 20 bytes.
    cl.Write(
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 413);
    EXPECT_TRUE(cl.ClosedByServer());
  }
}

TEST_F(HTTPServerTest, MalformedRequestsAndFaults) {
  Start();
  {
    RawClient cl(loop, srv->Port());
    cl.Write("NOT HTTP AT ALL\r\n\r\n");
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400);
    EXPECT_TRUE(cl.ClosedByServer());
  }
  {
    RawClient cl(loop, srv->Port());
    // The value alone is as long as the whole header block may be, so the request line and the
    // other fields push it over.
    cl.Write("GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(kMaxHeaderBytes, 'x') +
             "\r\n\r\n");
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 431);
  }
  {
    RawClient cl(loop, srv->Port());
    // The exception costs only its own connection: the client gets a 500 and a close, and the
    // fresh client below is still answered.
    cl.Write(Req("GET", "/fault"));
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 500);
    EXPECT_TRUE(cl.ClosedByServer());
  }
  // The server is still serving.
  RawClient cl(loop, srv->Port());
  cl.Write(Req("GET", "/echo"));
  ASSERT_TRUE(cl.Read());
}

TEST_F(HTTPServerTest, OversizedHeadersAre431AndTheServerGoesOn) {
  WithEchoUpgrade();
  Start();
  // Just under four times the 16384 bytes of kMaxHeaderBytes, so a single field breaks the limit,
  // whether it is used as a name or as a value.
  const std::string big(65534, 'a');
  struct Case {
    std::string name, request;
  } cases[] = {
      {"field value past the parser's per-field size",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"field name past the parser's per-field size",
       "GET /echo HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n"},
      {"many small fields", "GET /echo HTTP/1.1\r\nHost: x\r\n" +
                                [] {
                                  std::string h;
                                  // Adds short fields until they total more than kMaxHeaderBytes,
                                  // so the sum is what gets refused and no single field is large.
                                  for (int i = 0; h.size() <= kMaxHeaderBytes; ++i)
                                    h += fmt::format("X-{}: {}\r\n", i, i);
                                  return h;
                                }() +
                                "\r\n"},
      {"request target", "GET /echo?" + std::string(kMaxHeaderBytes, 'q') + " HTTP/1.1\r\n\r\n"},
      {"upgrade with a large header",
       "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Pad: " +
           std::string(kMaxHeaderBytes, 'p') + "\r\n\r\n"},
  };
  // The upgrade request must get the same 431 although an upgrade handler is installed: the size
  // limit comes before the handshake.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(loop, srv->Port());
    cl.Write(c.request);
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 431);
    EXPECT_TRUE(cl.ClosedByServer());
  }
  // Just inside the limit is served.
  RawClient cl(loop, srv->Port());
  std::string head = "GET /echo HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  // `head` is 36 bytes and the closing CRLFs are 4, so the padding is 16384 - 36 - 4 - 64 = 16280
  // and the block totals 16320, 64 bytes under the limit.
  cl.Write(head + std::string(kMaxHeaderBytes - head.size() - 4 - 64, 'p') + "\r\n\r\n");
  auto res = cl.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
}

TEST_F(HTTPServerTest, HeaderAndIdleTimeOutsCloseTheConnection) {
  HTTPServerOptions opt;
  // The first three blocks run into headerTimeout, which starts at accept and covers the body too:
  // the third sends 3 of its 10 body bytes. Only the last block, with a finished request behind
  // it, depends on idleTimeout.
  opt.headerTimeout = 50ms;
  opt.idleTimeout = 50ms;
  Start(opt);
  {  // a header that never ends
    RawClient cl(loop, srv->Port());
    cl.Write("GET /echo HTTP/1.1\r\nHost: t\r\n");
    EXPECT_TRUE(cl.ClosedByServer());
  }
  {  // a connection that never sends
    RawClient cl(loop, srv->Port());
    EXPECT_TRUE(cl.ClosedByServer());
  }
  {  // a body that never arrives
    RawClient cl(loop, srv->Port());
    cl.Write("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(cl.ClosedByServer());
  }
  {  // idle after a response
    RawClient cl(loop, srv->Port());
    cl.Write(Req("GET", "/echo"));
    ASSERT_TRUE(cl.Read());
    EXPECT_TRUE(cl.ClosedByServer());
  }
}

TEST_F(HTTPServerTest, UpgradeCatchesEveryOtherPath) {
  WithEchoUpgrade();
  Start();
  for (std::string path : {"/", "/any/other/path", "/echo/"}) {
    SCOPED_TRACE(path);
    WsClient ws(loop, srv->Port());
    // Handshake yields an error, so false means the upgrade succeeded.
    ASSERT_FALSE(ws.Handshake(path));
    ws.Send("hi");
    auto m = ws.Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, path + ":hi");
    EXPECT_TRUE(m->second);  // binary
  }
  {  // text messages are read as payload bytes too; answers stay binary
    WsClient ws(loop, srv->Port());
    ASSERT_FALSE(ws.Handshake("/"));
    ws.Send("txt", true);
    auto m = ws.Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, "/:txt");
    EXPECT_TRUE(m->second);
  }
  {  // the routes still win
    RawClient cl(loop, srv->Port());
    cl.Write(Req("GET", "/echo"));
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "GET::");
  }
  {  // a plain request on the upgrade path is refused by the handshake
    RawClient cl(loop, srv->Port());
    // With an upgrade handler installed an unknown path no longer gives 404; it goes to the
    // handshake, which finds no upgrade headers.
    cl.Write(Req("GET", "/nothing"));
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400);
  }
  {  // wrong protocol version
    RawClient cl(loop, srv->Port());
    cl.Write(
        "GET / HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n");
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 426);
  }
}

TEST_F(HTTPServerTest, GracefulShutdownWaitsForRequestsInProgress) {
  WithEchoUpgrade();
  Start();
  // Three connections in different states meet the shutdown: one upgraded, one idle after a
  // finished request, one held inside its handler.
  WsClient ws(loop, srv->Port());
  ASSERT_FALSE(ws.Handshake("/"));
  RawClient idle(loop, srv->Port());
  idle.Write(Req("GET", "/echo"));
  ASSERT_TRUE(idle.Read());
  RawClient busy(loop, srv->Port());
  busy.Write(Req("GET", "/slow"));
  // Shutdown must not start earlier: until the handler has been entered, the connection might not
  // yet count as having a request in progress.
  gate.WaitEntered();

  srv->Shutdown();
  srv->Shutdown();  // idempotent
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_EQ(served.wait_for(0s), std::future_status::timeout);  // the handler still holds it
  gate.open = true;
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "done");
  // A response finished during the drain announces the close, so the client does not try to reuse
  // the connection.
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_TRUE(Wait(served).has_value());
  EXPECT_EQ(srv->Connections(), 0u);
  // Upgraded connections are left alone.
  ws.Send("still");
  auto m = ws.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, "/:still");
  // No new connections.
  tcp::socket s(loop.ioc());
  // With an error code passed in, connect reports the refusal there instead of throwing.
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv->Port()), ec);
  EXPECT_TRUE(ec);
}

TEST_F(HTTPServerTest, ShutdownDeadlineClosesWhatIsLeft) {
  HTTPServerOptions opt;
  opt.shutdownTimeout = 20ms;
  Start(opt);
  RawClient busy(loop, srv->Port());
  busy.Write(Req("GET", "/slow"));
  gate.WaitEntered();
  srv->Shutdown();
  // The gate is still shut here, so Serve can return only because the 20 ms deadline passed.
  // Cutting a request off still counts as a successful shutdown. TearDown opens the gate
  // afterwards.
  EXPECT_TRUE(Wait(served).has_value());
  EXPECT_TRUE(busy.ClosedByServer());
}

TEST_F(HTTPServerTest, ServerMayBeReleasedAsSoonAsItsShutdownHasFinished) {
  // The last connection to leave wakes the drain; its owner may drop the server right
  // after Serve has returned, while that wake-up is still on its way.
  rt.Start();
  // The window between Serve returning and the late wake-up is narrow, so the sequence is repeated
  // to give it a chance to be hit. The server is local and `srv` stays empty, which leaves
  // TearDown only the gate and the runtime to handle.
  for (int i = 0; i < 100; ++i) {
    HTTPServerOptions opt;
    opt.address = "127.0.0.1";
    auto s = HTTPServer::New(rt.executor(), routes, opt);
    ASSERT_TRUE(s->Listen().has_value());
    auto done = asio::co_spawn(rt.executor(), s->Serve(), asio::use_future);
    RawClient c(loop, s->Port());
    c.Write(Req("GET", "/echo"));
    ASSERT_TRUE(c.Read());
    s->Shutdown();
    EXPECT_TRUE(Wait(done).has_value());
    s.reset();
  }
}

TEST_F(HTTPServerTest, AcceptErrorsBackOffInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors this test takes away";
#endif
  Start();
  {  // the client loop's reactor exists before descriptors run out
    RawClient warm(loop, srv->Port());
    warm.Write(Req("GET", "/echo"));
    ASSERT_TRUE(warm.Read());
  }
  logging::Capture cap;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++open;
  }
  rlimit low = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges. The limit applies to the whole process, client and server alike.
  low.rlim_cur = static_cast<rlim_t>(open + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // Takes descriptors until open fails. One is then given back, and the client's socket uses it
  // up: the kernel completes the connection, but accept finds no descriptor for the server's side.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  ::close(filler.back());  // room for the client's socket only
  filler.pop_back();
  auto countErrors = [&] {
    int n = 0;
    for (const auto& l : cap.Lines())
      if (l.find("http: Accept error") != std::string::npos) ++n;
    return n;
  };
  {
    RawClient cl(loop, srv->Port());
    cl.Write(Req("GET", "/echo"));
    // Waits for the first failure before the measuring window starts, for 10000 sleeps of 1 ms at
    // most.
    for (int i = 0; i < 10000 && countErrors() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GE(countErrors(), 1);
    std::this_thread::sleep_for(100ms);
    // 5 ms, then doubling: a handful of retries, never a hot loop.
    EXPECT_LE(countErrors(), 8);
    // Descriptors come back before the read, because the client is answered only once a later
    // retry can accept it.
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    auto res = cl.Read();  // the waiting connection is served once descriptors are back
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "GET::");
  }
}

// Needs no fixture and does not start the runtime, since Listen does its work within the call.
TEST(HTTPServer, ListenErrorsAreReported) {
  runtime::IoRuntime rt(1, 1);
  RouteTable routes;
  HTTPServerOptions opt;
  opt.address = "127.0.0.1";
  auto a = HTTPServer::New(rt.executor(), routes, opt);
  ASSERT_TRUE(a->Listen().has_value());
  // `a` is still listening on this port, so the second bind to the same address must fail, and the
  // error text has to name the step.
  opt.port = a->Port();
  auto b = HTTPServer::New(rt.executor(), routes, opt);
  auto st = b->Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("bind"), std::string::npos) << st.error().message();
  opt.address = "not-an-address";
  auto c = HTTPServer::New(rt.executor(), routes, opt);
  EXPECT_FALSE(c->Listen().has_value());
}

}  // namespace
}  // namespace server
