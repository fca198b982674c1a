// Hostile clients of the HTTP account API as an outsider would be one: bodies built to
// cost (deep, wide, huge numbers, repeated keys, fields at the body limit) on every JSON
// route, and connections that declare bodies they never send, trickle them, pipeline,
// never read their answers or just stay open. Every request is answered or its connection
// closed; the contexts, limiter slots and connections all come back and the server goes on.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <thread>

#include "api/httptsm/cp.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/runtime/io.h"
#include "internal/server/node_context.h"
#include "tests/login/fixture.h"

namespace logintest {
namespace {

using Reply = HttpClient::Reply;

// Just inside the server's body limit.
constexpr std::size_t kNear = server::kDefaultMaxBodyBytes - 64;

std::string Repeat(std::string_view s, std::size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

// Items item(0), item(1), ... joined by commas while they fit in `budget` bytes.
std::string Fill(const std::function<std::string(std::size_t)>& item, std::size_t budget) {
  std::string out;
  for (std::size_t i = 0;; ++i) {
    std::string next = (i ? "," : "") + item(i);
    if (out.size() + next.size() > budget) return out;
    out += next;
  }
}
std::string Numbered(std::string_view key, std::string_view value, std::size_t budget) {
  return Fill([&](std::size_t i) { return "\"" + std::string(key) + std::to_string(i) + "\":" + std::string(value); },
              budget);
}
std::string Same(std::string_view member, std::size_t budget) {
  return Fill([&](std::size_t) { return std::string(member); }, budget);
}

struct Body {
  std::string name;
  std::string text;
};

// Each close to the body limit.
std::vector<Body> HostileBodies() {
  const std::size_t deep = kNear / 2;
  return {
      {"deep arrays, unclosed", Repeat("[", kNear)},
      {"deep arrays under a known key",
       R"({"logindata":)" + Repeat("[", deep) + Repeat("]", deep) + "}"},
      {"deep objects under an unknown key",
       R"({"x":)" + Repeat(R"({"a":)", kNear / 6) + "1" + Repeat("}", kNear / 6) + "}"},
      {"deep objects as the SDK's login data",
       R"({"logindata":{"username":)" + Repeat(R"({"a":)", kNear / 6) + "1" +
           Repeat("}", kNear / 6) + "}}"},
      {"huge integer", R"({"appid":1)" + std::string(kNear, '0') + "}"},
      {"huge fraction", R"({"version":0.)" + std::string(kNear, '1') + "}"},
      {"huge exponent", R"({"key":1e)" + std::string(kNear, '9') + "}"},
      {"huge number, unknown key", R"({"zz":-1)" + std::string(kNear, '0') + "}"},
      {"many keys", "{" + Numbered("k", "0", kNear - 2) + "}"},
      {"many keys in the login data", R"({"logindata":{)" + Numbered("k", "[]", kNear - 20) + "}}"},
      {"one key repeated", "{" + Same(R"("username":"u")", kNear - 2) + "}"},
      {"repeated nested record", "{" + Same(R"("logindata":{"password":"p"})", kNear - 2) + "}"},
      {"field at the limit", R"({"username":")" + std::string(kNear, 'a') + R"(","password":"p"})"},
      {"escapes at the limit", R"({"password":")" + Repeat(R"(\ud800)", kNear / 6) + R"("})"},
      {"invalid UTF-8 at the limit", R"({"devicecode":")" + std::string(kNear, '\xff') + R"("})"},
      {"many empty array items", R"({"x":[)" + Repeat("[],", kNear / 3) + "0]}"},
      {"query of empty pairs", R"({"uri":"a.test/register","value":")" + std::string(kNear, '&') + R"("})"},
      {"query of one key repeated",
       R"({"uri":"a.test/register/captcha","value":")" + Repeat("phone=1&", kNear / 8) + R"("})"},
      {"query of many keys",
       R"({"uri":"a.test/register","value":")" + [] {
         std::string q;
         for (int i = 0; q.size() < kNear - 16; ++i) q += "k" + std::to_string(i) + "=&";
         return q;
       }() + R"("})"},
      {"uri of many segments", R"({"uri":")" + std::string(kNear, '/') + R"(","value":"a=1"})"},
      {"bad escapes in the query", R"({"uri":"a.test/login","value":")" + Repeat("%zz=%&", kNear / 6) + R"("})"},
  };
}

// A connected TCP socket to the loopback port; -1 on failure. `rcvbuf` and `segment`, when
// given, are set before connecting.
int Connect(std::uint16_t port, int rcvbuf = 0, int segment = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (segment) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Abuse : public LoginServer {
 protected:
  static void SetUpTestSuite() {
    LoginServer::SetUpTestSuite();
    api::httptsm::RegisterRoutes(*routes_);
  }
  void TearDown() override {
    if (srv_) {
      srv_->Shutdown();
      EXPECT_TRUE(Eventually([this] { return srv_->Connections() == 0; }));
    }
    LoginServer::TearDown();
  }
  // A server of its own on the fixture's routes, with short time-outs.
  std::uint16_t ShortTimedServer() {
    server::HTTPServerOptions o;
    o.address = "127.0.0.1";
    o.headerTimeout = 300ms;
    o.idleTimeout = 300ms;
    o.writeTimeout = 300ms;
    srv_ = server::StartHTTPListener(runtime::Io().executor(), *routes_, o);
    EXPECT_TRUE(Eventually([this] { return srv_->Port() != 0; }));
    return srv_->Port();
  }
  void ExpectAlive(std::uint16_t port) {
    HttpClient c(loop_, port);
    EXPECT_EQ(c.Post("/logintest", "").body, "ok");
  }
  void ExpectGivenBack(std::size_t pool) {
    EXPECT_TRUE(Eventually([] { return rate::Default().InUse() == 0; }));
    EXPECT_TRUE(Eventually([&] { return server::NodeContextPoolSize() >= pool; }));
  }

  std::shared_ptr<server::HTTPServer> srv_;
};

TEST_F(Abuse, HostileBodiesAreAnsweredOnEveryRouteAndEverythingComesBack) {
  const char* routes[] = {"/loginbyusername",        "/loginbyguest",
                          "/allocrole",              "/loginbyother",
                          "/tessim/loginbyusername", "/tessim/login/cp?action=account-query"};
  const std::size_t pool = server::NodeContextPoolSize();
  const auto bodies = HostileBodies();
  for (const char* route : routes) {
    // One kept-alive connection per route: each answer leaves it usable for the next.
    HttpClient c(loop_, HttpPorts()[0]);
    for (const auto& b : bodies) {
      SCOPED_TRACE(std::string(route) + ": " + b.name);
      ASSERT_LE(b.text.size(), server::kDefaultMaxBodyBytes);
      Reply r = c.Post(route, b.text);
      EXPECT_EQ(r.status, 200);
      EXPECT_FALSE(r.body.empty());
    }
  }
  ExpectGivenBack(pool);
  ExpectAlive(HttpPorts()[1]);
}

TEST_F(Abuse, ConnectionsThatMisbehaveAreClosedAndTheServerGoesOn) {
  const std::uint16_t port = ShortTimedServer();
  const std::size_t before = users_->Count();
  const std::string head =
      "POST /loginbyusername HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n";
  {  // a body declared and never sent
    server::testing::RawClient c(loop_, port);
    c.Write(head + R"({"username":"a")");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {  // a body that trickles in: the deadline is the request's, not the last byte's
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::size_t sent = 0;
    for (char b; sent < 2000; ++sent) {
      if (::recv(fd, &b, 1, MSG_DONTWAIT) == 0) break;  // closed by the server
      if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
    EXPECT_LT(sent, 2000u);
  }
  {  // pipelined: answered in order on the one connection
    HttpClient c(loop_, port);
    c.Send("POST", "/loginbyusername", "null");
    c.Send("GET", "/logintest", "");
    c.Send("POST", "/loginbyguest", "[");
    c.Send("GET", "/othertest", "");
    EXPECT_EQ(nlohmann::json::parse(c.Read().body)["status"], 255);
    EXPECT_EQ(c.Read().body, "ok");
    EXPECT_EQ(nlohmann::json::parse(c.Read().body)["status"], 255);
    EXPECT_EQ(c.Read().body, "ok");
  }
  EXPECT_EQ(users_->Count(), before);
  EXPECT_TRUE(Eventually([this] { return srv_->Connections() == 0; }));
  ExpectAlive(port);
}

TEST_F(Abuse, ClientThatNeverReadsIsClosedByTheWriteDeadline) {
  const std::uint16_t port = ShortTimedServer();
  // A small receive window and small segments keep the server's send buffer from growing
  // to megabytes of answers before its write waits.
  const int fd = Connect(port, 4096, 536);
  ASSERT_GE(fd, 0);
  // Pipelined requests, none of whose answers is read, until the server stops taking more:
  // its answers fill both socket buffers and its write waits.
  const std::string req = "GET /logintest HTTP/1.1\r\nHost: t\r\n\r\n";
  std::size_t stalled = 0;
  for (int i = 0; i < 2'000'000 && stalled < 200; ++i) {
    if (::send(fd, req.data(), req.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // already closed
      ++stalled;
      std::this_thread::sleep_for(1ms);
    } else {
      stalled = 0;
    }
  }
  EXPECT_TRUE(Eventually([this] { return srv_->Connections() == 0; }));
  ::close(fd);
  ExpectAlive(port);
}

TEST_F(Abuse, ChunkLinesAndTrailersThatNeverEndAreRefused) {
  const std::string head =
      "POST /loginbyusername HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(256 << 10, 'x');
  struct Case {
    std::string name, body;
    int status;
  } cases[] = {
      {"chunk extension without its line end", "5;a=" + endless, 400},
      {"trailer without its end", "5\r\nnull \r\n0\r\nX-T: " + endless, 400},
      {"chunk extensions and a trailer within bounds",
       "5;a=" + std::string(1000, 'x') + "\r\nnull \r\n0\r\nX-T: 1\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::testing::RawClient cl(loop_, HttpPorts()[0]);
    cl.Write(head + c.body);
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
  }
  ExpectAlive(HttpPorts()[0]);
}

TEST_F(Abuse, ClientsThatLeaveWhileTheirLoginsWaitGiveEverythingBack) {
  const std::uint16_t port = ShortTimedServer();
  const std::size_t pool = server::NodeContextPoolSize();
  const std::size_t users = users_->Count(), roles = db_->Count();
  users_->SetMode(platformsim::UserServer::Mode::Silent);
  db_->SetMode(platformsim::DatabaseServer::Mode::Silent);
  constexpr int kEach = 20;
  {
    std::vector<std::unique_ptr<HttpClient>> gone;
    for (int i = 0; i < kEach; ++i) {
      for (auto [path, body] : {std::pair{"/loginbyusername", R"({"username":"u","password":"p"})"},
                                std::pair{"/loginbyguest", R"({"guestid":"abcd"})"},
                                std::pair{"/allocrole", R"({"devicecode":"d"})"}}) {
        gone.push_back(std::make_unique<HttpClient>(loop_, port));
        gone.back()->Send("POST", path, body);
      }
    }
    ASSERT_TRUE(users_->WaitRequests(users + 2 * kEach));
    ASSERT_TRUE(db_->WaitRequests(roles + kEach));
  }  // every client has left without its answer
  EXPECT_EQ(users_->ReleaseHeld(), 2u * kEach);
  EXPECT_EQ(db_->ReleaseHeld(), std::size_t{kEach});
  db_->SetMode(platformsim::DatabaseServer::Mode::Answer);
  ExpectGivenBack(pool);
  EXPECT_TRUE(Eventually([this] { return srv_->Connections() == 0; }));
  ExpectAlive(port);
}

TEST_F(Abuse, ManyIdleConnectionsLeaveRoomForRequestsAndAreAllGivenBack) {
  const std::uint16_t port = ShortTimedServer();
  {
    std::vector<std::unique_ptr<server::testing::RawClient>> idle;
    for (int i = 0; i < 400; ++i)
      idle.push_back(std::make_unique<server::testing::RawClient>(loop_, port));
    ExpectAlive(port);
    ExpectAlive(HttpPorts()[0]);
  }
  EXPECT_TRUE(Eventually([this] { return srv_->Connections() == 0; }));
}

}  // namespace
}  // namespace logintest
