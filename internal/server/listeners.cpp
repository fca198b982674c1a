/*
 * Accepts clients over plain TCP and over upgraded HTTP connections and turns both into gprotocol
 * sockets set up alike. Start checks the proxy list, opens the TCP acceptor, spawns its accept
 * loop, registers the upgrade handler and then serves HTTP in a coroutine of its own. Both paths
 * meet in ClientSocket, but a TCP socket is started and left to itself while an upgraded one runs
 * inside its handler. The shared state sits in Impl, which running tasks hold by shared_ptr;
 * closeFlag tells the accept loop that a stop was asked for. The free functions at the end wrap
 * one process-wide instance behind a mutex.
 */
#include "internal/server/listeners.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "gprotocol/bytes.h"
#include "gprotocol/header.h"
#include "gprotocol/socket.h"
#include "gprotocol/tcp_transport.h"
#include "gprotocol/transport.h"
#include "gprotocol/uuid.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/runtime/io.h"
#include "internal/pkg/utils/ip.h"
#include "internal/server/backoff.h"
#include "internal/server/hooks.h"
#include "internal/server/websocket.h"
#include "utils/ascii.h"
#include "utils/decimal.h"
#include "utils/hostport.h"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A Socket's transport over an upgraded connection of the HTTP server. Binary frames are
// read as a stream, ReadBufSize bytes at a time as on TCP, so one large message neither
// stays in the receive buffer nor queues the answers of all its frames at once. A base64
// text is one whole message.
class WsConnTransport final : public gprotocol::Transport {
 public:
  WsConnTransport(std::shared_ptr<WebSocketConn> c, bool wholeMessages)
      : c_(std::move(c)), wholeMessages_(wholeMessages) {}
  asio::any_io_executor GetExecutor() override { return c_->GetExecutor(); }
  // Appends to buf and keeps what the caller still has in it, such as the start of an unfinished
  // frame.
  asio::awaitable<error_code> Read(gprotocol::Bytes& buf) override {
    if (wholeMessages_) co_return co_await c_->ReadMessage(buf);
    const std::size_t old = buf.size();
    // Grows by a full read and is cut back to what came: with 10 bytes held and 100 read, buf ends
    // at 110 bytes.
    buf.resize(old + gprotocol::ReadBufSize);
    auto [ec, n] =
        co_await c_->ReadSome(std::span<std::uint8_t>(buf.data() + old, gprotocol::ReadBufSize));
    buf.resize(old + n);
    // Bytes that arrive together with an error are handed over as a success; the error is returned
    // only by a read that brought nothing.
    co_return n > 0 ? error_code{} : ec;
  }
  // The buffers go out in order, and the first failure leaves the later ones unsent.
  asio::awaitable<error_code> Write(std::span<const gprotocol::Bytes> bufs) override {
    for (const auto& b : bufs)
      if (auto ec = co_await c_->Write(b)) co_return ec;
    co_return error_code{};
  }
  void Close() override { c_->Close(); }
  std::string RemoteAddress() const override {
    const std::string& ep = c_->RemoteAddr();
    const auto hp = utils::SplitHostPort(ep);
    return std::string(hp ? hp->host : std::string_view(ep));
  }
  std::string RemoteEndpoint() const override { return c_->RemoteAddr(); }
  bool IsWebsocket() const override { return true; }

 private:
  std::shared_ptr<WebSocketConn> c_;
  bool wholeMessages_;
};

// Only hay is folded to lower case, so needle must be given in lower case already.
bool IContains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && utils::ToLowerAscii(hay[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

// Matches parts of names, so it hides more rather than less: "X-App-Sign" is caught by "sign" and
// "Proxy-Authorization" by "authorization".
bool IsCredentialHeader(std::string_view name) {
  for (std::string_view w : {"authorization", "cookie", "token", "secret", "key", "sign"})
    if (IContains(name, w)) return true;
  return false;
}

// "x-real_ip" -> "X-Real_ip": upper case at the start and after each "-", lower elsewhere.
std::string CanonicalHeaderKey(std::string_view k) {
  std::string out(k);
  bool upper = true;
  for (auto& c : out) {
    // A name with a space is returned as it came, even if letters before the space were already
    // changed in out.
    if (c == ' ') return std::string(k);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void DefaultFatal(const runtime::Error& e) {
  logging::Sync();
  std::fprintf(stderr, "%s\n", e.message().c_str());
  std::exit(1);
}

// Sets the hooks, time-out and GUID but does not start the socket: the caller still sets the
// remote IP and then calls Start or Run.
gprotocol::SocketPtr ClientSocket(std::unique_ptr<gprotocol::Transport> t,
                                  const gprotocol::UUID& guid,
                                  std::chrono::steady_clock::duration timeout) {
  auto so = gprotocol::Socket::NewSocket(std::move(t));
  so->SetKind(gprotocol::Kind::Client);
  so->SetFilter(GetClientFilter());
  so->SetNotify(GetClientNotify());
  so->SetHeartbeatInterval({});
  so->SetReadTimeout(timeout);
  so->SetGuid(guid);
  return so;
}

}  // namespace

std::vector<std::string> ListenerOptions::DefaultTrustedProxyTexts() {
  return {pkgutils::kDefaultTrustedProxies.begin(), pkgutils::kDefaultTrustedProxies.end()};
}

std::string WsClientAddress(const HTTPRequest& r, const std::vector<std::string>& trusted) {
  auto nets = pkgutils::ParseTrustedProxies(trusted);
  pkgutils::TrustedProxies none;
  // A list that does not parse trusts nobody, so the headers are ignored and the peer address is
  // the answer.
  const auto& t = nets ? *nets : none;
  if (r.remoteAddr.empty()) return "0.0.0.0";
  std::string peer = pkgutils::GetRemoteIP("", "", r.remoteAddr, t);
  if (!pkgutils::IsTrustedProxy(t, peer)) return peer;
  if (auto real = r.Header("X-Real_ip"); !real.empty())
    return std::string(real.substr(0, real.find(',')));
  return pkgutils::GetRemoteIP(r.Header("X-Forwarded-For"), "", r.remoteAddr, t);
}

std::string RedactedHeaders(const HTTPRequest& r) {
  // Canonical name -> values, names in first-seen order.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& [k, v] : r.headers) {
    std::string name = CanonicalHeaderKey(k);
    // A linear search keeps the first-seen order; "cookie" and "Cookie" fall into one group
    // because the canonical names are compared.
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
    if (it == groups.end()) it = groups.insert(groups.end(), {name, {}});
    // Values are masked one by one, so the log still shows how many there were.
    it->second.push_back(IsCredentialHeader(k) ? "***" : v);
  }
  // HandleWs logs this text as raw JSON, so it must be valid by itself, for example
  // {"Datatype":["0"]}.
  std::string out = "{";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i) out += ',';
    logging::AppendJsonString(out, groups[i].first);
    out += ":[";
    for (std::size_t j = 0; j < groups[i].second.size(); ++j) {
      if (j) out += ',';
      logging::AppendJsonString(out, groups[i].second[j]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

// ---- the pair of listeners ----

struct Listeners::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor e, RouteTable& r, ListenerOptions o, FatalHandler f)
      : ex(e),
        routes(r),
        opt(std::move(o)),
        fatal(f ? std::move(f) : FatalHandler(DefaultFatal)),
        strand(asio::make_strand(e)),
        acceptor(strand) {}

  asio::any_io_executor ex;
  // Held by reference: the table must outlive this Impl, which running tasks can keep past the
  // Listeners object.
  RouteTable& routes;
  ListenerOptions opt;
  FatalHandler fatal;
  // Must stay declared before the acceptor, which is constructed from it.
  asio::strand<asio::any_io_executor> strand;  // the TCP acceptor
  tcp::acceptor acceptor;
  std::atomic<std::uint16_t> tcpPort{0};
  // 0 while running, 1 once Stop was called; it tells a wanted close from a failed accept.
  std::atomic<std::uint32_t> closeFlag{0};
  std::shared_ptr<HTTPServer> http;
  std::shared_future<void> wsDone;  // ready once the `ws_port` server has ended

  runtime::Status ListenTCP();
  asio::awaitable<void> AcceptLoop();
  // Holds its listeners: a shutdown drain may outlive the Listeners object.
  static asio::awaitable<void> ServeWS(std::shared_ptr<Impl> self);
  asio::awaitable<void> HandleWs(std::shared_ptr<WebSocketConn> conn, const HTTPRequest& r);
};

runtime::Status Listeners::Impl::ListenTCP() {
  error_code ec;
  auto addr = asio::ip::make_address(opt.address.empty() ? "::" : opt.address, ec);
  if (ec)
    return runtime::Fail(
        fmt::format("listen tcp {}:{}: {}", opt.address, opt.tcpPort, ec.message()));
  if (opt.address.empty()) {
    // Every interface: dual-stack where the host has IPv6, else IPv4 only.
    tcp::socket probe(ex);
    if (probe.open(tcp::v6(), ec); ec) addr = asio::ip::address_v4::any();
  }
  tcp::endpoint ep(addr, opt.tcpPort);
  // Closes with a separate error code, so that ec still holds the reason for the message.
  auto fail = [&](std::string_view op) {
    error_code ignored;
    acceptor.close(ignored);
    return runtime::Fail(
        fmt::format("listen tcp {}:{}: {}: {}", opt.address, opt.tcpPort, op, ec.message()));
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  // Has to come between open and bind; with v6_only off, one IPv6 socket takes IPv4 clients too.
  if (addr.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Asks the socket for its port, because a configured port 0 lets the system choose one.
  tcpPort = acceptor.local_endpoint(ec).port();
  return runtime::Ok();
}

asio::awaitable<void> Listeners::Impl::AcceptLoop() {
  // Keeps Impl and its acceptor alive while the loop is suspended, even when the Listeners object
  // is gone.
  auto self = shared_from_this();
  AcceptBackoff backoff;
  asio::steady_timer pause(strand);
  for (;;) {
    // Each connection lives wholly on one loop, the loops taken in turn.
    const auto home = runtime::SpreadExecutor(ex);
    // The new socket belongs to its home loop while the accept loop itself stays on the strand;
    // as_tuple returns errors as values instead of throwing.
    auto [ec, sock] = co_await acceptor.async_accept(home, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Stop sets the flag before it posts the close, so an accept error that falls between the
      // two also ends the loop.
      if (closeFlag.load() == 1 || !acceptor.is_open()) {
        logging::Info("close tcp server done");
        co_return;
      }
      logging::SErrorf("accept error: {}", ec.message());
      // Out of descriptors and the like: pause instead of spinning.
      pause.expires_after(backoff.Next());
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.Reset();
    auto guid = gprotocol::GenerateUUID();
    // Without a GUID the connection is dropped: sock closes when it goes out of scope, and the
    // loop goes on accepting.
    if (!guid) {
      logging::SErrorf("accept error: {}", guid.error().message());
      continue;
    }
    auto so = ClientSocket(gprotocol::MakeTcpTransport(std::move(sock)), *guid, opt.timeout);
    // Set before Start, because handlers may ask for the address as soon as packets are read.
    so->SetRemoteIP(gprotocol::Ip2long(so->GetConn().RemoteAddress()));
    so->Start();
  }
}

asio::awaitable<void> Listeners::Impl::HandleWs(std::shared_ptr<WebSocketConn> conn,
                                                const HTTPRequest& r) {
  auto guid = gprotocol::GenerateUUID();
  if (!guid) {
    logging::SErrorf("handle_ws: {}", guid.error().message());
    co_return;
  }
  // A missing or non-decimal header leaves WBDT_NONE. Only the low eight bits count, so "258" is
  // taken as 2.
  std::uint8_t dataType = gprotocol::WBDT_NONE;
  if (r.HasHeader("datatype")) {
    if (auto v = utils::ParseDecimal<std::int64_t>(r.Header("datatype")))
      dataType = static_cast<std::uint8_t>(*v & 0xFF);
  }
  auto so = ClientSocket(
      std::make_unique<WsConnTransport>(conn, dataType == gprotocol::WBDT_BASE64), *guid,
      opt.timeout);
  so->SetDataType(dataType);
  auto addr = WsClientAddress(r, opt.trustedProxies);
  logging::Info("handle_ws", {{"rid", guid->Int()},
                              {"guid", guid->String()},
                              {"headers", logging::RawJson{RedactedHeaders(r)}}});
  so->SetRemoteIP(gprotocol::Ip2long(addr));
  so->SetIsWebsocket(true);
  // Waits for the socket to end, so the upgrade handler lasts as long as the connection;
  // AcceptLoop uses Start because it must go on accepting.
  co_await so->Run();
}

asio::awaitable<void> Listeners::Impl::ServeWS(std::shared_ptr<Impl> self) {
  logging::SInfof("listening WS on: {}", self->http->Port());
  auto st = co_await self->http->Serve();
  if (st) {
    logging::Info("close ws server done");
    co_return;
  }
  self->fatal(st.error());
}

Listeners::Listeners(asio::any_io_executor ex, RouteTable& routes, ListenerOptions opt,
                     FatalHandler fatal)
    : impl_(std::make_shared<Impl>(ex, routes, std::move(opt), std::move(fatal))) {}

// Only drops this reference to Impl. Call Stop first, or the accept loop goes on with the
// reference it holds.
Listeners::~Listeners() = default;

runtime::Status Listeners::Start() {
  auto& m = *impl_;
  // Parsed here just to refuse a bad list at start-up; WsClientAddress parses it again for each
  // upgrade.
  if (auto nets = pkgutils::ParseTrustedProxies(m.opt.trustedProxies); !nets)
    return runtime::Fail(nets.error());
  if (auto st = m.ListenTCP(); !st) return st;
  logging::SInfof("listening TCP on: {}", m.tcpPort.load());
  runtime::Spawn(m.strand, m.AcceptLoop(), "tcp accept");

  // A strong pointer would keep Impl alive as long as the route table; once Impl is gone the
  // handler does nothing.
  std::weak_ptr<Impl> weak = impl_;
  m.routes.HandleUpgrade(
      [weak](std::shared_ptr<WebSocketConn> c, const HTTPRequest& r) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->HandleWs(std::move(c), r);
      });
  HTTPServerOptions hopt;
  hopt.address = m.opt.address.empty() ? "0.0.0.0" : m.opt.address;
  hopt.port = m.opt.wsPort;
  hopt.maxBodyBytes = m.opt.httpMaxBodyBytes;
  m.http = HTTPServer::New(m.ex, m.routes, hopt);
  if (auto st = m.http->Listen(); !st) {
    // The listener's own task stops the process.
    auto fatal = m.fatal;
    // Start still succeeds here. The task holds copies of the handler and the error, so it does
    // not depend on Impl, and wsDone stays invalid.
    asio::post(m.ex, [fatal, err = st.error()] { fatal(err); });
    return runtime::Ok();
  }
  m.wsDone = asio::co_spawn(m.ex, Impl::ServeWS(impl_), asio::use_future).share();
  return runtime::Ok();
}

void Listeners::Stop() {
  auto& m = *impl_;
  std::uint32_t expected = 0;
  // The exchange lets the first caller through and turns all later or simultaneous ones away.
  if (!m.closeFlag.compare_exchange_strong(expected, 1)) return;
  // The accept loop uses the acceptor on the strand, so it is closed there as well. The pending
  // accept then fails, and the loop sees closeFlag and ends.
  asio::post(m.strand, [self = impl_] {
    error_code ec;
    self->acceptor.close(ec);
  });
  if (m.http) m.http->Shutdown();  // the drain goes on in the server's own tasks
}

bool Listeners::WaitStopped(std::chrono::milliseconds limit) const {
  const auto& done = impl_->wsDone;
  // An invalid future means the HTTP server was never served, which counts as stopped.
  return !done.valid() || done.wait_for(limit) == std::future_status::ready;
}

std::uint16_t Listeners::TCPPort() const { return impl_->tcpPort.load(); }
std::uint16_t Listeners::WSPort() const { return impl_->http ? impl_->http->Port() : 0; }

std::shared_ptr<HTTPServer> StartHTTPListener(asio::any_io_executor ex, const RouteTable& routes,
                                              HTTPServerOptions opt) {
  auto srv = HTTPServer::New(ex, routes, std::move(opt));
  // The server is passed as a parameter, which lives in the coroutine frame; a capture would die
  // with the temporary lambda. The server is returned before the task has run, so its port may
  // still be 0.
  runtime::Spawn(
      ex,
      [](std::shared_ptr<HTTPServer> s) -> asio::awaitable<void> {
        if (auto st = co_await s->Serve(); !st)
          logging::SErrorf("http listener: {}", st.error().message());
      }(srv),
      "http listener");
  return srv;
}

namespace {
std::mutex gMu;
Listeners* gListeners = nullptr;  // lives until the process ends
}  // namespace

runtime::Status Start(const ListenerOptions& opt, FatalHandler fatal) {
  std::lock_guard lk(gMu);
  // The lock is held through the whole start, so a Stop from another thread waits and then finds
  // the listeners up.
  if (gListeners) return runtime::Fail("client listeners already started");
  gListeners = new Listeners(runtime::Io().executor(), Routes(), opt, std::move(fatal));
  return gListeners->Start();
}

void Stop() {
  Listeners* l = nullptr;
  {
    std::lock_guard lk(gMu);
    l = gListeners;
  }
  if (l) l->Stop();
}

bool WaitStopped(std::chrono::milliseconds limit) {
  Listeners* l = nullptr;
  {
    // Only the pointer is read under the lock; a long wait must not block Stop.
    std::lock_guard lk(gMu);
    l = gListeners;
  }
  return !l || l->WaitStopped(limit);
}

}  // namespace server
