#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gprotocol/codec.h"
#include "gprotocol/des.h"
#include "gprotocol/header.h"
#include "gprotocol/pack.h"
#include "internal/pkg/runtime/io.h"
#include "tests/platform/platformsim.h"
#include "tests/support/temp_dir.h"
#include "tools/loginclient/load.h"
#include "tools/loginclient/options.h"
#include "tools/loginclient/packmix.h"
#include "tools/loginclient/session.h"
#include "tools/loginclient/stats.h"

namespace loginclient {
namespace {

runtime::Result<Options> Parse(std::vector<std::string_view> args) { return ParseArgs(args); }

TEST(LoginClientOptions, Accepted) {
  auto o = Parse({"--ws", "127.0.0.1:8011/", "--datatype", "2", "--user", "alice", "--password",
                  "secret1", "--app", "7", "--channel", "9", "--mac", "01:02:03:0a:0b:ff",
                  "--userfrom", "101", "--timeout", "0.5"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->target.kind, Target::Kind::Ws);
  EXPECT_EQ(o->target.port, 8011);
  EXPECT_EQ(o->target.path, "/");
  EXPECT_EQ(o->target.dataType, 2);
  EXPECT_EQ(o->login.creds.UserName, "alice");
  EXPECT_EQ(o->login.appID, 7u);
  EXPECT_EQ(o->login.channelID, 9u);
  EXPECT_EQ(o->login.creds.MacAddress, (std::array<std::uint8_t, 6>{1, 2, 3, 10, 11, 255}));
  EXPECT_EQ(o->login.creds.UserfromId, 101u);
  EXPECT_EQ(o->timeout.count(), 500);
  EXPECT_EQ(o->concurrency, 0);

  auto load = Parse({"--tcp", ":9000", "--concurrency", "8", "--requests", "100"});
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_EQ(load->target.host, "127.0.0.1");
  EXPECT_EQ(load->checkRequests, 100);  // as many round trips as logins by default
  auto noCheck =
      Parse({"--tcp", ":9000", "--concurrency", "8", "--requests", "100", "--check-requests", "0"});
  ASSERT_TRUE(noCheck);
  EXPECT_EQ(noCheck->checkRequests, 0);
  auto url = Parse({"--tcp", ":9000", "--url", "login.demo/tessim", "--query", "type=tessim"});
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->url, "login.demo/tessim");
  EXPECT_EQ(url->query, "type=tessim");
}

TEST(LoginClientOptions, Refused) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{}, "--tcp HOST:PORT"},
      {{"--tcp", "localhost"}, "want host:port"},
      {{"--tcp", "h:0"}, "port 0"},
      {{"--tcp", "h:70000"}, "not a number in range"},
      {{"--tcp", "h:1", "--app"}, "value missing"},
      {{"--tcp", "h:1", "--app", "x1"}, "--app: not a number"},
      {{"--tcp", "h:1", "--datatype", "2"}, "WebSocket only"},
      {{"--tcp", "h:1", "--concurrency", "4"}, "go together"},
      {{"--tcp", "h:1", "--requests", "4"}, "go together"},
      {{"--tcp", "h:1", "--concurrency", "0", "--requests", "4"}, "above 0"},
      {{"--tcp", "h:1", "--mac", "01-02-03-04-05-06"}, "--mac"},
      {{"--tcp", "h:1", "--device",
        std::string_view("0123456789012345678901234567890123456789abc")},
       "at most 42"},
      {{"--tcp", "h:1", "--frobnicate", "1"}, "unknown option --frobnicate"},
      {{"--tcp", "h:1", "stray"}, "unexpected argument"},
      {{"--tcp", "h:1", "--timeout", "0"}, "above 0"},
      {{"--tcp", "h:1", "--idle", "5", "--concurrency", "2", "--requests", "1"}, "choose one"},
      {{"--tcp", "h:1", "--url", ""}, "--url: empty"},
      {{"--tcp", "h:1", "--query", "a=1"}, "--query: needs --url"},
      {{"--tcp", "h:1", "--url", "h/x", "--busy-probe"}, "--busy-probe: needs"},
  };
  for (const auto& [args, want] : cases) {
    auto o = Parse(args);
    ASSERT_FALSE(o) << args.size();
    EXPECT_NE(o.error().message().find(want), std::string::npos) << o.error().message();
  }
}

TEST(LoginClientStats, NearestRankPercentiles) {
  std::vector<double> v;
  for (int i = 1; i <= 100; ++i) v.push_back(i);
  EXPECT_EQ(Percentile(v, 50), 50);
  EXPECT_EQ(Percentile(v, 99), 99);
  EXPECT_EQ(Percentile(v, 100), 100);
  EXPECT_EQ(Percentile(v, 0), 1);
  EXPECT_EQ(Percentile({7}, 99), 7);
  EXPECT_EQ(Percentile({}, 50), 0);
  Figures f;
  f.ok = 10;
  f.seconds = 2;
  f.failed["result 2 (x)"] = 3;
  EXPECT_EQ(f.Rate(), 5);
  EXPECT_EQ(f.Failed(), 3u);
  EXPECT_NE(f.Text().find("failed      3: result 2 (x)"), std::string::npos) << f.Text();
}

// The tables of the server's configuration, in the form loginsvr.yaml writes them.
std::string PackMixYaml(int shift, int count, int badValue = -1) {
  std::string enc, dec;
  std::vector<int> d(256);
  for (int b = 0; b < 256; ++b) d[(b + shift) % 256] = ~b & 0xFF;
  for (int i = 0; i < count; ++i) {
    enc += (i ? ", " : "") + std::to_string(i == 0 && badValue >= 0 ? badValue : (i + shift) % 256);
    dec += (i ? ", " : "") + std::to_string(d[i]);
  }
  return "tcp_port: 1\npack_mix:\n  encode: [" + enc + "]\n  decode: [" + dec + "]\n";
}

TEST(LoginClientPackMix, TablesOfTheConfiguration) {
  testsupport::TempDir dir("loginclient");
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.File(name)) << text;
    return dir.File(name);
  };
  gprotocol::ResetPackMix();
  const auto builtIn = gprotocol::PackMixTable();
  ASSERT_TRUE(UsePackMix(write("none.yaml", "tcp_port: 1\n")));
  EXPECT_EQ(gprotocol::PackMixTable(), builtIn);

  ASSERT_TRUE(UsePackMix(write("good.yaml", PackMixYaml(7, 256))));
  EXPECT_EQ(gprotocol::PackMixTable()[0], 7);
  EXPECT_EQ(gprotocol::PackMixTable()[250], 1);
  EXPECT_EQ(gprotocol::UnpackMixTable()[7], 0xFF);

  auto shortTable = UsePackMix(write("short.yaml", PackMixYaml(7, 255)));
  ASSERT_FALSE(shortTable);
  EXPECT_NE(shortTable.error().message().find("short.yaml: pack_mix"), std::string::npos)
      << shortTable.error().message();
  auto big = UsePackMix(write("big.yaml", PackMixYaml(7, 256, 256)));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("256 is not a byte value"), std::string::npos)
      << big.error().message();
  auto missing = UsePackMix(dir.File("absent.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("absent.yaml"), std::string::npos);
  gprotocol::ResetPackMix();
}

// A stand-in login server on loopback: answers check version 19 with the connection's GUID,
// and message 17 by deciphering the credential block under that GUID (as the server does):
// message 3 for demo / demo-pass, message 4 with result 2 otherwise.
class FakeServer {
 public:
  FakeServer() : peer_(std::make_shared<platformsim::Peer>(io_.executor(), "fake loginsvr")) {
    io_.Start();
    EXPECT_TRUE(peer_->Listen(0));
    peer_->Handle(kMsgCheckVersion2,
                  [](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
                    auto reply = gprotocol::NewMessage(kMsgCheckVersionReply);
                    gprotocol::Bytes body{0};
                    body.insert(body.end(), so->GetGuid().bytes.begin(), so->GetGuid().bytes.end());
                    reply.SetBody(std::move(body));
                    (void)so->Send(std::move(reply));
                  });
    peer_->Handle(kMsgLogin, [this](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
      ++logins_;
      const auto& b = m.GetBody();
      gprotocol::Bytes plain = gprotocol::Des().Decrypt(std::span<const std::uint8_t>(b).subspan(5),
                                                        so->GetGuid().bytes);
      // "demo-pass" then "demo" as UTF-16LE units closed by zero units.
      std::u16string text;
      for (std::size_t i = 0; i + 1 < plain.size(); i += 2) {
        text += static_cast<char16_t>(plain[i] | plain[i + 1] << 8);
      }
      const bool good = text.starts_with(std::u16string(u"demo-pass\0demo\0", 15));
      gprotocol::ByteWriter w;
      if (good) {
        w.PutBytes(so->GetGuid().bytes).Put(std::uint32_t{10001}).Put(std::uint32_t{0x7F000001});
        w.Put(std::uint16_t{9200});
        for (char c : std::string_view("127.0.0.1")) w.Put(static_cast<std::uint8_t>(c));
        w.Put(std::uint8_t{0}).Put(std::uint8_t{0});  // text end, no addresses
        for (char c : std::string_view("data")) w.Put(static_cast<std::uint8_t>(c));
        w.Put(std::uint8_t{0});
      } else {
        w.Put(std::uint8_t{2}).Put(std::uint32_t{0});
      }
      auto reply = gprotocol::NewMessage(good ? kMsgLoginOK : kMsgLoginFailed);
      reply.SetBody(w.Take());
      (void)so->Send(std::move(reply));
    });
    // Message 9: the block deciphered under the key in front of it; message 3 names the
    // guest id (hex) as its hall text.
    peer_->Handle(kMsgGuestLogin, [this](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
      ++logins_;
      std::span<const std::uint8_t> b = m.GetBody();
      gprotocol::Bytes plain = gprotocol::Des().Decrypt(b.subspan(8), b.first(8));
      std::string hex;
      for (std::size_t i = 0; i < 16 && i < plain.size(); ++i) hex += fmt::format("{:02X}", plain[i]);
      gprotocol::ByteWriter w;
      w.PutBytes(so->GetGuid().bytes).Put(std::uint32_t{20001}).Put(std::uint32_t{0x7F000001});
      w.Put(std::uint16_t{9300});
      gprotocol::Bytes field(128, 0);
      std::copy(hex.begin(), hex.end(), field.begin());
      w.PutBytes(field);
      auto reply = gprotocol::NewMessage(kMsgLoginOK);
      reply.SetBody(w.Take());
      (void)so->Send(std::move(reply));
    });
    // Message 14: message 15 with result 0 and "r" followed by the nickname.
    peer_->Handle(kMsgAllocRole, [this](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
      ++logins_;
      const auto& b = m.GetBody();
      gprotocol::ByteWriter w;
      w.Put(std::uint16_t{0}).Put(std::uint16_t{'r'});
      for (std::size_t i = 0; i < 35; ++i) w.Put(gprotocol::GetU16(&b[42 + 2 * i]));
      auto reply = gprotocol::NewMessage(kMsgAllocRoleReply);
      reply.SetBody(w.Take());
      (void)so->Send(std::move(reply));
    });
    peer_->Handle(kMsgWebPost, [](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
      const auto& b = m.GetBody();
      const auto zero = std::find(b.begin() + 9, b.end(), 0);
      const std::string url(b.begin() + 9, zero), query(zero + 1, b.end());
      gprotocol::ByteWriter w;
      w.PutBytes(std::span(b).first(8)).Put(std::uint32_t{200});
      const std::string text = "return {status=" + (query.empty() ? "0" : query) +
                               ",msg=\"" + url + "\"}";
      for (char c : text) w.Put(static_cast<std::uint8_t>(c));
      w.Put(std::uint8_t{0});
      auto reply = gprotocol::NewMessage(kMsgWebReply);
      reply.SetBody(w.Take());
      (void)so->Send(std::move(reply));
    });
    peer_->Handle(gprotocol::MsgIDKeepAlive,
                  [](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
                    auto reply = gprotocol::NewMessage(gprotocol::MsgIDKeepAlive);
                    reply.SetBody(m.GetBody());
                    (void)so->Send(std::move(reply));
                  });
  }
  ~FakeServer() {
    peer_->Stop();
    io_.Stop();
  }
  std::uint16_t Port() const { return peer_->Port(); }
  int Logins() const { return logins_; }

 private:
  runtime::IoRuntime io_{2, 1};
  std::shared_ptr<platformsim::Peer> peer_;
  std::atomic<int> logins_{0};
};

// Runs the coroutine `make` returns on an io_context of its own until it ends; its result.
template <class Make>
auto RunToEnd(Make& make) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  return fut.get();
}

Options TcpOptions(std::uint16_t port) {
  Options out;
  out.target.port = port;
  out.login.creds.UserName = "demo";
  out.login.creds.Password = "demo-pass";
  out.timeout = std::chrono::seconds(10);
  out.threads = 2;
  return out;
}

TEST(LoginClient, OneLoginOverTcp) {
  FakeServer fake;
  Options o = TcpOptions(fake.Port());
  auto run = [&o]() -> boost::asio::awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto c = co_await Conn::Open(ex, o.target, o.timeout);
    if (!c) co_return "open: " + c.error().message();
    auto cv = co_await CheckVersion(**c, o.login, o.timeout);
    if (!cv) co_return "check: " + cv.error().message();
    std::string out = Describe(*cv) + "\n";
    gprotocol::Bytes goodBody = LoginBody(o.login, cv->GUID);
    auto good = co_await Login(**c, std::move(goodBody), o.timeout);
    if (!good) co_return "login: " + good.error().message();
    out += Describe(*good);
    LoginParams wrong = o.login;
    wrong.creds.Password = "wrong-pass";
    gprotocol::Bytes badBody = LoginBody(wrong, cv->GUID);
    auto bad = co_await Login(**c, std::move(badBody), o.timeout);
    if (!bad) co_return "login: " + bad.error().message();
    out += Describe(*bad);
    co_return out;
  };
  std::string out = RunToEnd(run);
  EXPECT_NE(out.find("check version: message 1, result 0 (accepted)"), std::string::npos) << out;
  EXPECT_NE(out.find("login: message 3 (success)"), std::string::npos) << out;
  EXPECT_NE(out.find("user id     10001"), std::string::npos) << out;
  EXPECT_NE(out.find("hall        127.0.0.1:9200"), std::string::npos) << out;
  EXPECT_NE(out.find("login data  \"data\""), std::string::npos) << out;
  EXPECT_NE(out.find("login: message 4 (failed), result 2"), std::string::npos) << out;
}

TEST(LoginClient, UrlStyleRequest) {
  FakeServer fake;
  Options o = TcpOptions(fake.Port());
  auto run = [&o]() -> boost::asio::awaitable<std::vector<WebReply>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<WebReply> out;
    auto c = co_await Conn::Open(ex, o.target, o.timeout);
    if (!c) co_return out;
    for (std::string_view q : {"", "-8", "x"}) {
      gprotocol::Bytes body = WebPostBody(0x0102030405060708ull, "login.demo/tessim", q);
      auto r = co_await WebPost(**c, std::move(body), o.timeout);
      if (r) out.push_back(*r);
    }
    co_return out;
  };
  auto replies = RunToEnd(run);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].key, 0x0102030405060708ull);
  EXPECT_EQ(replies[0].code, 200u);
  EXPECT_EQ(replies[0].text, "return {status=0,msg=\"login.demo/tessim\"}");
  EXPECT_EQ(replies[0].Status(), 0);
  EXPECT_EQ(replies[1].Status(), -8);
  EXPECT_EQ(replies[2].Status(), std::nullopt);
  EXPECT_NE(Describe(replies[0]).find("key 72623859790382856, code 200"), std::string::npos);

  o.url = "login.demo/tessim";
  o.concurrency = 2;
  o.requests = 9;
  o.checkRequests = 0;
  LoadReport rep = RunLoad(o);
  EXPECT_EQ(rep.login.ok, 9u);
  o.query = "11";  // every request refused as busy
  o.busyProbe = true;
  o.requests = 400;
  LoadReport busy = RunLoad(o);
  EXPECT_EQ(busy.login.ok, 0u);
  ASSERT_EQ(busy.login.failed.size(), 1u);
  EXPECT_EQ(busy.login.failed.begin()->first, "status 11");
  // The probe waits for the held requests, which this fake never holds: it may send nothing,
  // and whatever it sent was refused as busy.
  EXPECT_EQ(busy.heartbeat.Failed(), 0u);
}

// A WebSocket server of one connection (blocking, on its own thread): records the upgrade's
// "datatype" header and whether the client's messages were text, and answers every check
// version with message 1 in a binary message, as the login server does.
class FakeWsServer {
 public:
  FakeWsServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeWsServer() { Join(); }
  // Waits for the connection to end; the records below are read after it.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string dataType;
  std::vector<bool> textMessages;
  std::vector<std::uint16_t> ids;

 private:
  void Serve() {
    namespace beast = boost::beast;
    boost::system::error_code ec;
    auto sock = acceptor_.accept(ec);
    if (ec) return;
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(sock, buf, req, ec);
    if (ec) return;
    dataType = std::string(req["datatype"]);
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
    ws.accept(req, ec);
    if (ec) return;
    gprotocol::DecodeState st;
    st.dataType = dataType == "2" ? gprotocol::WBDT_BASE64 : gprotocol::WBDT_NONE;
    for (;;) {
      beast::flat_buffer in;
      ws.read(in, ec);
      if (ec) return;
      textMessages.push_back(ws.got_text());
      auto data = in.cdata();
      gprotocol::Bytes payload(static_cast<const std::uint8_t*>(data.data()),
                               static_cast<const std::uint8_t*>(data.data()) + data.size());
      gprotocol::DecodeEach(st, payload, [&](gprotocol::Message m) {
        ids.push_back(m.GetMessageID());
        auto reply = gprotocol::NewMessage(kMsgCheckVersionReply);
        gprotocol::Bytes body(17, 0x5A);
        body[0] = 0;
        reply.SetBody(std::move(body));
        auto out = reply.Encode();
        ws.binary(true);
        ws.write(boost::asio::buffer(out), ec);
      });
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(LoginClient, WebSocketTextFramesWithDatatype2) {
  for (std::uint8_t dataType : {0, 2}) {
    std::string seen;
    std::vector<bool> text;
    std::vector<std::uint16_t> ids;
    {
      FakeWsServer fake;
      Options o = TcpOptions(fake.Port());
      o.target.kind = Target::Kind::Ws;
      o.target.dataType = dataType;
      auto run = [&o]() -> boost::asio::awaitable<std::string> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto c = co_await Conn::Open(ex, o.target, o.timeout);
        if (!c) co_return "open: " + c.error().message();
        auto cv = co_await CheckVersion(**c, o.login, o.timeout);
        if (!cv) co_return "check: " + cv.error().message();
        (*c)->Close();
        co_return cv->GUID.String();
      };
      EXPECT_EQ(RunToEnd(run), "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a") << int(dataType);
      fake.Join();
      seen = fake.dataType;
      text = fake.textMessages;
      ids = fake.ids;
    }
    EXPECT_EQ(seen, dataType ? "2" : "") << int(dataType);
    EXPECT_EQ(text, std::vector<bool>{dataType == 2}) << int(dataType);
    EXPECT_EQ(ids, std::vector<std::uint16_t>{kMsgCheckVersion2}) << int(dataType);
  }
}

TEST(LoginClient, LoadCountsEveryRequestOnce) {
  FakeServer fake;
  Options o = TcpOptions(fake.Port());
  o.concurrency = 4;
  o.requests = 41;
  o.checkRequests = 13;
  o.heartbeatProbe = true;
  LoadReport rep = RunLoad(o);
  EXPECT_EQ(rep.open.ok, 4u);
  EXPECT_EQ(rep.check.ok, 13u);
  EXPECT_EQ(rep.check.Failed(), 0u);
  EXPECT_EQ(rep.login.ok, 41u);
  EXPECT_EQ(rep.login.Failed(), 0u);
  EXPECT_EQ(rep.login.latencyMs.size(), 41u);
  EXPECT_EQ(fake.Logins(), 41);
  EXPECT_GE(rep.heartbeat.ok, 1u);
  EXPECT_EQ(rep.heartbeat.Failed(), 0u);

  o.login.creds.Password = "wrong-pass";
  o.heartbeatProbe = false;
  o.checkRequests = 0;
  LoadReport refused = RunLoad(o);
  EXPECT_EQ(refused.login.ok, 0u);
  ASSERT_EQ(refused.login.failed.size(), 1u);
  EXPECT_EQ(refused.login.failed.begin()->second, 41u);
  EXPECT_TRUE(refused.login.failed.begin()->first.starts_with("result 2 ")) << refused.login.Text();
}

TEST(LoginClient, GuestLoginAndRoleAllocation) {
  FakeServer fake;
  auto guest = Parse({"--tcp", std::string_view(":1"), "--guest", "000102030405060708090a0b0c0d0eff"});
  ASSERT_TRUE(guest) << guest.error().message();
  auto role = Parse({"--tcp", ":1", "--alloc-role", "Nick", "--brand", "3", "--avatar", "4"});
  ASSERT_TRUE(role) << role.error().message();
  EXPECT_EQ(role->login.brand, 3u);
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string_view>, std::string>>{
           {{"--tcp", "h:1", "--guest", "0001"}, "32 hex digits"},
           {{"--tcp", "h:1", "--guest", "zz0102030405060708090a0b0c0d0e0f"}, "32 hex digits"},
           {{"--tcp", "h:1", "--alloc-role", ""}, "empty nickname"},
           {{"--tcp", "h:1", "--guest", "000102030405060708090a0b0c0d0e0f", "--alloc-role", "N"},
            "choose one"}}) {
    auto o = Parse(args);
    ASSERT_FALSE(o);
    EXPECT_NE(o.error().message().find(want), std::string::npos) << o.error().message();
  }

  auto once = [&](const LoginParams& p) {
    Options o = TcpOptions(fake.Port());
    o.login = p;
    auto run = [&o]() -> boost::asio::awaitable<std::string> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto c = co_await Conn::Open(ex, o.target, o.timeout);
      if (!c) co_return "open: " + c.error().message();
      auto cv = co_await CheckVersion(**c, o.login, o.timeout);
      if (!cv) co_return "check: " + cv.error().message();
      gprotocol::Message req = RequestMessage(o.login, cv->GUID);
      auto r = co_await Request(**c, std::move(req), o.timeout);
      if (!r) co_return "request: " + r.error().message();
      co_return Describe(*r);
    };
    return RunToEnd(run);
  };
  std::string out = once(guest->login);
  EXPECT_NE(out.find("guest login: message 3 (success)"), std::string::npos) << out;
  EXPECT_NE(out.find("user id     20001"), std::string::npos) << out;
  EXPECT_NE(out.find("hall text   \"000102030405060708090A0B0C0D0EFF\""), std::string::npos) << out;
  EXPECT_EQ(out.find("login data"), std::string::npos) << out;
  out = once(role->login);
  EXPECT_NE(out.find("role allocation: message 15, result 0 (allocated), user name \"rNick\""),
            std::string::npos)
      << out;

  // Load of guest logins.
  Options o = TcpOptions(fake.Port());
  o.login = guest->login;
  o.concurrency = 3;
  o.requests = 17;
  o.checkRequests = 0;
  LoadReport rep = RunLoad(o);
  EXPECT_EQ(rep.login.ok, 17u);
  EXPECT_EQ(rep.login.name, "guest login");
}

TEST(LoginClient, UnreachableServerIsCountedNotHung) {
  Options o = TcpOptions(testsupport::ClosedPort());
  o.concurrency = 3;
  o.requests = 5;
  LoadReport rep = RunLoad(o);
  EXPECT_EQ(rep.open.ok, 0u);
  EXPECT_EQ(rep.open.Failed(), 3u);
  EXPECT_EQ(rep.login.ok, 0u);
}

}  // namespace
}  // namespace loginclient
