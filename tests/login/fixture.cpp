/*
 * Drives a login server in the test process through real sockets and supplies the clients that
 * talk to it. SetUpTestSuite builds the shared environment in dependency order: runtime and
 * handlers, Redis, the platform simulator, configuration that points at the simulator, the
 * upstream link, then the listeners. Client turns messages into bytes and back, while its TCP and
 * WebSocket subclasses only move those bytes. A test normally calls CheckVersion first, because
 * the GUID it stores is used to encipher a later login. ProbeHandler and Probe are the two ends of
 * one private message that exposes the server's view of a connection.
 */
#include "tests/login/fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <iostream>

#include "api/checkversion/checkversion.h"
#include "api/guest/guest.h"
#include "api/http/http.h"
#include "api/httpother/httpother.h"
#include "api/httpuser/httpuser.h"
#include "api/other/reply.h"
#include "api/username/exchange.h"
#include "api/username/username.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "gprotocol/dispatch.h"
#include "internal/center/center.h"
#include "internal/env/env.h"
#include "internal/hall/hall.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/runtime/io.h"
#include "internal/server/node_context.h"

namespace logintest {

namespace asio = boost::asio;
using server::testing::ClientLoop;

// These objects live for the whole suite, so a setting changed by one test is visible to the next
// until SetUp puts it back.
std::unique_ptr<testsupport::RedisServer> LoginServer::redis_;
platformsim::Platform LoginServer::pf_;
std::unique_ptr<platformsim::UserServer> LoginServer::users_;
std::unique_ptr<platformsim::DatabaseServer> LoginServer::db_;
std::unique_ptr<server::Listeners> LoginServer::listeners_;
std::unique_ptr<server::RouteTable> LoginServer::routes_;
std::shared_ptr<server::HTTPServer> LoginServer::http_;

// ---- Clients.

void Client::Send(std::uint16_t id, gprotocol::Bytes body,
                  std::optional<gprotocol::MsgBaseRoute> route) {
  auto m = gprotocol::NewMessage(id);
  if (route) m.SetRoute(*route);
  m.SetBody(std::move(body));
  auto b = m.Encode();
  Write(std::string(b.begin(), b.end()));
}

// Messages are handed out in arrival order, and the socket is read only when the queue is empty.
// One chunk may complete several messages or none, so the loop goes on until at least one is
// ready.
std::optional<gprotocol::Message> Client::Recv() {
  while (ready_.empty()) {
    std::string data = ReadChunk();
    if (data.empty()) return std::nullopt;
    buf_.insert(buf_.end(), data.begin(), data.end());
    std::size_t used = gprotocol::DecodeEach(
        st_, buf_, [&](gprotocol::Message m) { ready_.push_back(std::move(m)); });
    // Only the decoded prefix is dropped. If a chunk holds one and a half messages, the first is
    // queued and the half stays in buf_ for the next chunk to complete.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used));
  }
  auto m = std::move(ready_.front());
  ready_.pop_front();
  return m;
}

// Takes the very next message as the reply, so an unread message left from an earlier request
// makes this throw. A refused check returns normally with a nonzero Result and leaves the previous
// guid in place.
api::username::client::CheckVersionReply Client::CheckVersion(
    std::uint32_t appID, std::uint32_t channelID, std::string_view device,
    std::optional<std::string_view> host, std::uint64_t version, std::uint16_t clientType) {
  Send(19, api::username::client::CheckVersion2Body(version, appID, channelID, clientType, device,
                                                    host));
  auto m = Recv();
  if (!m || m->GetMessageID() != 1) throw std::runtime_error("no check version reply");
  auto r = api::username::client::DecodeCheckVersionReply(m->GetBody());
  if (!r) throw std::runtime_error("short check version reply");
  if (r->Result == 0) guid = r->GUID;
  return *r;
}

// The credentials are enciphered with the current guid, so a successful CheckVersion on this
// client has to come first for the server to share that value.
void Client::SendLogin(const api::username::client::Credentials& c, std::uint32_t game) {
  Send(17, api::username::client::LoginByUsernameBody(
               game, 1, api::username::client::EncipherCredentials(c, guid)));
}

// The next message is returned whatever its ID is, which leaves the caller to tell a success from
// a refusal.
gprotocol::Message Client::Login(const api::username::client::Credentials& c, std::uint32_t game) {
  SendLogin(c, game);
  auto m = Recv();
  if (!m) throw std::runtime_error("no login reply");
  return std::move(*m);
}

namespace {

class TcpClient final : public Client {
 public:
  TcpClient(ClientLoop& loop, std::uint16_t port) : c_(loop, port) {}
  bool ClosedByServer() override { return c_.ClosedByServer(); }
  void Close() override { c_.Close(); }

 private:
  void Write(const std::string& data) override { c_.Write(data); }
  std::string ReadChunk() override { return c_.ReadSome(); }
  server::testing::RawClient c_;
};

class WsClient final : public Client {
 public:
  // A value returned by Handshake means the upgrade was refused. Throwing here means that a
  // constructed client always starts with an open WebSocket.
  WsClient(ClientLoop& loop, std::uint16_t port, bool base64)
      : c_(std::make_unique<server::testing::WsClient>(loop, port)), base64_(base64) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (base64) headers.emplace_back("datatype", "2");
    if (c_->Handshake("/", headers)) throw std::runtime_error("websocket handshake refused");
  }
  // This receives from the socket, so a message that arrives instead of the close is consumed and
  // lost to Recv. After a local Close there is no connection left and the answer is true.
  bool ClosedByServer() override { return !c_ || !c_->Receive().has_value(); }
  void Close() override { c_.reset(); }

 private:
  void Write(const std::string& data) override {
    if (!base64_) return c_->Send(data);
    c_->Send(gprotocol::EncodeBase64(
                 std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())),
             true);
  }
  // Recv takes an empty string as the end of the connection, so a frame with an empty payload ends
  // its wait in the same way.
  std::string ReadChunk() override {
    auto m = c_->Receive();
    return m ? m->first : std::string();
  }
  std::unique_ptr<server::testing::WsClient> c_;
  bool base64_ = false;
};

}  // namespace

std::unique_ptr<Client> Tcp(ClientLoop& loop, std::uint16_t port) {
  return std::make_unique<TcpClient>(loop, port);
}
std::unique_ptr<Client> Ws(ClientLoop& loop, std::uint16_t port, bool base64) {
  return std::make_unique<WsClient>(loop, port, base64);
}

// Names are compared without regard to case, as HTTP requires, and the first match wins when a
// header is repeated.
std::string HttpClient::Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return {};
}

// Content-Length is always appended from the real body size, so callers should not pass their own.
// The default Host is left out only when a key is spelled exactly "Host".
void HttpClient::Send(std::string_view method, std::string_view path, std::string_view body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [k, v] : headers) {
    if (k == "Host") host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!host) req += "Host: 127.0.0.1\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  c_.Write(req);
}

HttpClient::Reply HttpClient::Read() {
  auto res = c_.Read();
  if (!res) throw std::runtime_error("no http answer");
  Reply r;
  r.status = static_cast<int>(res->result_int());
  for (const auto& f : *res) r.headers.emplace_back(f.name_string(), f.value());
  r.body = std::move(res->body());
  return r;
}

// Send and Read must stay paired on the connection. After a Send whose answer was not read, Do
// would return that earlier answer instead of its own.
HttpClient::Reply HttpClient::Do(std::string_view method, std::string_view path,
                                 std::string_view body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  Send(method, path, body, headers);
  return Read();
}

// The fields are read in exactly the order ProbeHandler writes them, so a change to one side needs
// the same change to the other. An empty body means that the connection has no context yet, and
// present stays false.
ContextView Probe(Client& c) {
  c.Send(kProbe, {});
  auto m = c.Recv();
  ContextView v;
  if (!m || m->GetBody().empty()) return v;
  gprotocol::ByteReader r(m->GetBody());
  v.present = true;
  v.GUID.bytes = r.Array<16>();
  v.AppID = r.U32();
  v.ChannelID = r.U32();
  v.Version = r.U64();
  v.ClientType = r.U16();
  v.IP = r.U32();
  v.IsWebsocket = r.Bool();
  // DeviceCode is read as a fixed 42 bytes. Host has no length of its own, so it must stay last
  // and take whatever remains.
  auto dev = r.Read(42);
  v.DeviceCode.assign(dev.begin(), dev.end());
  auto host = r.Rest();
  v.Host.assign(host.begin(), host.end());
  return v;
}

// The key fills the first eight bytes, lowest byte first, and the ninth stays zero. Key 0x0102
// starts the body with 02 01 and then seven zeros; with URL "/a" and query "x=1" the whole body is
// 9 + 2 + 1 + 3 = 15 bytes.
gprotocol::Bytes WebPost(std::uint64_t key, std::string_view url, std::string_view query) {
  gprotocol::Bytes b(9, 0);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(key >> (8 * i));
  b.insert(b.end(), url.begin(), url.end());
  b.push_back(0);
  b.insert(b.end(), query.begin(), query.end());
  return b;
}

// A line counts once, however often the texts occur in it, and the two may appear in either order.
std::size_t CountOf(const logging::Capture& cap, std::string_view text, std::string_view also) {
  std::size_t n = 0;
  for (const auto& l : cap.Lines())
    if (l.find(text) != std::string::npos && l.find(also) != std::string::npos) ++n;
  return n;
}

// ---- The server.

namespace {

// A reply goes out even without a NodeContext, with no body set, so Probe can report the absence
// instead of waiting for an answer.
asio::awaitable<void> ProbeHandler(gprotocol::SocketPtr so, gprotocol::Message) {
  auto out = gprotocol::NewMessage(kProbe);
  if (auto nc = so->GetContextAs<server::NodeContext>()) {
    gprotocol::ByteWriter w;
    w.PutBytes(nc->GUID.bytes).Put(nc->AppID).Put(nc->ChannelID).Put(nc->Version);
    w.Put(nc->ClientType).Put(nc->IP).Put(nc->IsWebsocket).PutBytes(nc->DeviceCode);
    w.PutBytes({reinterpret_cast<const std::uint8_t*>(nc->Host.data()), nc->Host.size()});
    out.SetBody(w.Take());
  }
  (void)so->Send(std::move(out));
  co_return;
}

// The simulator's port is passed in because it is known only once the platform has started.
configs::EnvOpt Config(std::uint16_t centerPort) {
  configs::EnvOpt o;
  o.Center.IP = "127.0.0.1";
  o.Center.Port = centerPort;
  o.Center.Password = "center-secret";
  o.Center.ParentPassXor = 0x5A5A1234;
  o.LocalName = "login-test";
  o.Version = 3;
  o.Brand.ID = 2;
  o.Brand.Client = 5;
  o.Hall.IDs = {std::to_string(kMiniHall)};
  o.Hall.MiniGameDomains.CandidatesTemplate = {"c1-%s.example.com", "c2-%s.example.com"};
  return o;
}

}  // namespace

void LoginServer::SetUpTestSuite() {
  // The runtime must be running before the co_spawn calls below, since this thread blocks on their
  // futures while the coroutines run on that executor.
  runtime::Io().Start();
  // The dispatch table is filled before any connection exists, as at start-up.
  center::RegisterHandlers();
  api::checkversion::Register();
  api::other::Register();
  api::username::Register();
  api::guest::Register();
  gprotocol::RegHandler(kProbe, ProbeHandler, gprotocol::kClientConnections);
  rate::ResetForTest(300);

  redis_ = std::make_unique<testsupport::RedisServer>();
  env::redis::Options ro;
  ro.addr = redis_->address();
  auto rdb =
      asio::co_spawn(runtime::Io().executor(),
                     env::redis::Client::Open(ro, runtime::Io().executor()), asio::use_future)
          .get();
  // A failed ASSERT returns from this function at once, so later members may still be null when
  // TearDownTestSuite runs.
  ASSERT_TRUE(rdb) << rdb.error().message();
  env::Env e;
  e.businessRedisConn = *rdb;
  env::SetForTest(std::move(e));

  platformsim::Center::Options c;
  c.serverID = kServerID;
  c.parentPass = "parent-secret";
  platformsim::Parent::Options p;
  p.userServer = platformsim::ServerInfo{kUserServerID, 3, 0x7F000001, 0};
  p.halls = {{kHall, 5, 0x7F000001, kHallPort},
             {kWhiteHall, 5, 0x7F000001, kWhitePort},
             {kMiniHall, 5, 0x7F000001, kMiniPort}};
  auto pf = platformsim::Platform::Start(runtime::Io().executor(), c, p);
  ASSERT_TRUE(pf) << pf.error().message();
  pf_ = *pf;
  // Both simulated servers attach to pf_.parent, so they can be built only after pf_ has been
  // assigned.
  users_ = std::make_unique<platformsim::UserServer>(pf_.parent);
  db_ = std::make_unique<platformsim::DatabaseServer>(pf_.parent);

  ASSERT_TRUE(configs::Install(Config(pf_.center->Port())));
  ASSERT_TRUE(configs::InitThirdPartyText("userfromid:\n  vodidavi: \"900-910\"\n", "test.yaml"));
  hall::Init();
  // Installed before center::Init brings up the link. The first hook gives a zero delay and the
  // second ignores its argument, so a link end has no effect through them.
  center::SetLinkEnd({[] { return 0ms; }, [](int) {}});
  auto st = asio::co_spawn(runtime::Io().executor(), center::Init(), asio::use_future).get();
  ASSERT_TRUE(st) << st.error().message();
  // Waits until what the parent has sent so far is handled, before addresses are added to the
  // halls.
  Barrier();
  ASSERT_TRUE(hall::AddIP("10.1.2.3", kHall, hall::kSafeMode));
  ASSERT_TRUE(hall::AddIP("10.9.9.9", kWhiteHall, hall::kWhite));

  routes_ = std::make_unique<server::RouteTable>();
  server::ListenerOptions lo;
  lo.address = "127.0.0.1";
  listeners_ = std::make_unique<server::Listeners>(runtime::Io().executor(), *routes_, lo,
                                                   [](const runtime::Error&) {});
  auto ls = listeners_->Start();
  ASSERT_TRUE(ls) << ls.error().message();
  api::http::RegisterRoutes(*routes_);
  api::httpuser::RegisterRoutes(*routes_);
  api::httpother::RegisterRoutes(*routes_);
  server::HTTPServerOptions ho;
  ho.address = "127.0.0.1";
  http_ = server::StartHTTPListener(runtime::Io().executor(), *routes_, ho);
  // Port() reads 0 until the listener has its port, and HttpPorts would hand that 0 to a test that
  // started too early.
  ASSERT_TRUE(Eventually([] { return http_->Port() != 0; }));
}

std::vector<std::uint16_t> LoginServer::HttpPorts() { return {listeners_->WSPort(), http_->Port()}; }

// The null checks cover a set-up that stopped early. The link-end hook is disarmed before the
// platform stops, so that the shutdown is not treated as a lost link.
void LoginServer::TearDownTestSuite() {
  if (http_) http_->Shutdown();
  if (listeners_) listeners_->Stop();
  center::DisarmLinkEnd();
  pf_.Stop();
}

// The simulators outlive each test, so modes, reply lengths and the reply wait are put back to
// their defaults here, whatever the previous test chose.
void LoginServer::SetUp() {
  users_->SetMode(platformsim::UserServer::Mode::Answer);
  users_->SetReplyLength(0);
  db_->SetMode(platformsim::DatabaseServer::Mode::Answer);
  db_->SetReplyLength(0);
  db_->SetUnrouted(false);
  api::username::SetReplyWait(10s);
}

void LoginServer::TearDown() {
  // What the simulator saw, for a failure that involved the upstream links.
  if (HasFailure()) std::cerr << pf_.center->Describe() << "\n" << pf_.parent->Describe() << "\n";
  // Replies that a test made the simulators hold back are let go here, so they do not stay held
  // into the next test.
  users_->ReleaseHeld();
  db_->ReleaseHeld();
}

// Sends a command with a fresh number through the parent link and waits for the answer that echoes
// it. The numbers run 2000, 2001 and so on, so the final comparison shows that the answer belongs
// to this call and not to an earlier one. A failed ASSERT leaves only this function, and the
// caller carries on.
void LoginServer::Barrier() {
  static std::uint16_t next = 2000;
  const std::uint16_t id = next++;
  ASSERT_TRUE(pf_.parent->Send(platformsim::Peer::NewCommand(id, u"barrier", 1, {})))
      << pf_.parent->Describe();
  auto answer = pf_.parent->WaitFor(0x500E);
  ASSERT_TRUE(answer) << "barrier " << id << " not answered; " << pf_.parent->Describe();
  ASSERT_EQ(gprotocol::GetU16(answer->GetBody().data()), id);
}

// An error comes back as its message text in place of a result, so a failed command shows up in
// the caller's comparison.
std::string LoginServer::RedisCmd(const std::vector<std::string>& args) {
  auto r = redis_->Command(args);
  return r ? *r : r.error().message();
}

}  // namespace logintest
