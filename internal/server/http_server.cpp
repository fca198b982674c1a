/*
 * Serves HTTP on Beast: accepts connections, reads requests under size and time limits, and runs
 * the handler found for the decoded path or hands the connection to the upgrade handler. Serve
 * starts ServeLoop, which listens, accepts and spawns one RunConn per connection; RunConn takes
 * that connection's requests in turn. The connection set and each connection's state share one
 * mutex. Through them Shutdown closes idle connections at once, while active ones may finish until
 * a deadline.
 */
#include "internal/server/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <mutex>
#include <set>

#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/runtime/io.h"
#include "internal/server/backoff.h"
#include "internal/server/websocket_impl.h"
#include "utils/ascii.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path's %XX escapes decoded; none when one is malformed.
std::optional<std::string> DecodePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out.push_back(p[i]);
      continue;
    }
    // An escape needs two characters after the percent sign. In "%41" i + 2 is 2, below the size
    // 3, and the result is 4 * 16 + 1 = 65, "A"; "%4" has size 2 and is refused.
    if (i + 2 >= p.size()) return std::nullopt;
    int hi = HexDigit(p[i + 1]), lo = HexDigit(p[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string AddrText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// After a refusal: how long and how much of the peer's remaining input is read away.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 1 << 20;

// Input read but not yet parsed, per connection: a whole header block and one read beyond
// it. Beast's parser bounds neither a chunk's size line nor the trailer, so one that never
// ends meets this limit instead of growing the buffer (the request gets 400).
constexpr std::size_t kMaxBufferedBytes = kMaxHeaderBytes + (16 << 10);
// flat_buffer::prepare throws when the buffer would pass its limit, so there must be room for one
// more read on top of an almost full header.
static_assert(kMaxBufferedBytes >= kMaxHeaderBytes + 4096, "ReadHeader reads 4096 at a time");

using RequestParser = http::request_parser<http::string_body>;

bool IsHTTPError(const error_code& ec) {
  // Socket errors and stream timeouts have other categories, which separates a bad request from a
  // lost peer.
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

}  // namespace

// ---- request, response, route table ----

std::string_view HTTPRequest::Header(std::string_view name) const {
  // The first field of that name wins. An absent field and an empty one both give an empty view;
  // HasHeader tells them apart. The view points into headers and lasts only while they are
  // unchanged.
  for (const auto& [k, v] : headers)
    if (utils::EqualFoldAscii(k, name)) return v;
  return {};
}

bool HTTPRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (utils::EqualFoldAscii(h.first, name)) return true;
  return false;
}

std::vector<std::string_view> HTTPRequest::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers)
    if (utils::EqualFoldAscii(k, name)) out.push_back(v);
  return out;
}

void HTTPResponse::SetHeader(std::string_view name, std::string value) {
  // Every field of that name goes, whatever its case, so exactly one is left. To send a name
  // several times, append to headers directly.
  std::erase_if(headers,
                [&](const HeaderField& h) { return utils::EqualFoldAscii(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void RouteTable::Handle(std::string path, HTTPHandler handler) {
  // Registering a path again replaces its handler.
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

void RouteTable::HandleUpgrade(UpgradeHandler handler) { upgrade_ = std::move(handler); }

const HTTPHandler* RouteTable::Find(std::string_view path) const {
  // The whole path must match; there are no prefixes or patterns.
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<std::string> RouteTable::Paths() const {
  std::vector<std::string> out;
  for (const auto& [p, h] : routes_) out.push_back(p);
  return out;
}

RouteTable& Routes() {
  static RouteTable* table = new RouteTable;  // serving threads may outlive static destruction
  return *table;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      // Refuse puts this text in its body, so a new status used there needs a case here, or the
      // body is just the number and a space.
      return "";
  }
}

// ---- server ----

namespace {

// A connection is Idle from the accept until its first bytes arrive and again between requests.
// Closing is final: neither BeginRequest nor EndRequest leaves it.
struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  enum class State { Idle, Active, Closing } state = State::Idle;  // under Impl::mu
  std::string remoteAddr;
};

}  // namespace

struct HTTPServer::Impl {
  Impl(asio::any_io_executor e, const RouteTable& r, HTTPServerOptions o)
      : ex(e),
        routes(r),
        opt(std::move(o)),
        strand(asio::make_strand(e)),
        acceptor(strand),
        drained(strand) {}

  // A plain pointer, since the server owns this object and a shared one would keep both alive
  // forever.
  HTTPServer* owner = nullptr;  // set by the server it belongs to
  asio::any_io_executor ex;
  const RouteTable& routes;
  HTTPServerOptions opt;
  asio::strand<asio::any_io_executor> strand;  // acceptor and drain timer
  tcp::acceptor acceptor;
  asio::steady_timer drained;
  std::atomic<std::uint16_t> port{0};

  mutable std::mutex mu;  // guards everything below
  bool listening = false;
  bool shuttingDown = false;
  std::set<std::shared_ptr<Conn>> conns;

  static void CloseConn(const std::shared_ptr<Conn>& c) {
    // Runs on the connection's own executor, because the stream must not be used from two threads
    // at once. Closing makes a pending read or write fail, and RunConn then ends by itself. The
    // captured pointer keeps the connection alive until then.
    asio::post(c->stream.get_executor(), [c] {
      error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      c->stream.close();
    });
  }

  // Idle -> Active when a request begins; false when the server is closing it.
  bool BeginRequest(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    // Shutdown looks at the state under the same mutex, so it either closes the connection as idle
    // or lets the request run, never both.
    if (c->state == Conn::State::Closing || shuttingDown) return false;
    c->state = Conn::State::Active;
    return true;
  }
  // Active -> Idle after a response; false when the connection must close.
  bool EndRequest(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    // A connection must not turn Idle after Shutdown has collected the idle ones, as nobody would
    // close it before the deadline.
    if (shuttingDown || c->state == Conn::State::Closing) return false;
    c->state = Conn::State::Idle;
    return true;
  }
  void Forget(const std::shared_ptr<Conn>& c) {
    // May be called twice for one connection, by Upgrade and again when RunConn ends; the second
    // erase finds nothing and wakes nobody.
    std::lock_guard lk(mu);
    // The wake-up holds the server: its owner may drop it as soon as Serve has returned.
    if (conns.erase(c) && shuttingDown && conns.empty())
      asio::post(strand, [self = owner->weak_from_this().lock()] {
        if (self) self->impl_->drained.cancel();
      });
  }

  // One connection's requests in turn: wait for a request, read its header, hand an upgrade
  // over, read the body, answer.
  asio::awaitable<void> RunConn(std::shared_ptr<HTTPServer> self, std::shared_ptr<Conn> c);
  // Waits for the next request's first bytes and marks the connection active; false when
  // the connection ends instead.
  asio::awaitable<bool> AwaitRequest(const std::shared_ptr<Conn>& c, beast::flat_buffer& buffer,
                                     bool first);
  // False when the connection ends (refused, or the peer went away).
  asio::awaitable<bool> ReadRequestHeader(Conn& c, beast::flat_buffer& buffer,
                                          RequestParser& parser);
  asio::awaitable<bool> ReadBody(Conn& c, beast::flat_buffer& buffer, RequestParser& parser);
  // A request for no route, to the upgrade handler. True when the connection left the
  // server (upgraded, or lost in the handshake); false when the request was refused.
  asio::awaitable<bool> Upgrade(const std::shared_ptr<Conn>& c,
                                const http::request<http::string_body>& req, const HTTPRequest& r);
  // The route's response (404 without a route); none when the handler failed.
  asio::awaitable<std::optional<HTTPResponse>> Handle(const HTTPHandler* handler,
                                                      const HTTPRequest& r);
  asio::awaitable<bool> Respond(Conn& c, const http::request<http::string_body>& req,
                                HTTPResponse res, bool keepAlive);
  asio::awaitable<void> Refuse(Conn& c, int status, unsigned version);
  asio::awaitable<runtime::Status> ServeLoop(std::shared_ptr<HTTPServer> self);
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // The Impl exists before its server does, so the link back is set here.
  impl_->owner = this;
}
HTTPServer::~HTTPServer() = default;

std::shared_ptr<HTTPServer> HTTPServer::New(asio::any_io_executor ex, const RouteTable& routes,
                                            HTTPServerOptions opt) {
  // Serve and Shutdown call shared_from_this, so the server has to be owned by a shared_ptr from
  // the start.
  return std::shared_ptr<HTTPServer>(
      new HTTPServer(std::make_unique<Impl>(ex, routes, std::move(opt))));
}

runtime::Status HTTPServer::Listen() {
  auto& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    // A repeated call succeeds without effect. A caller can therefore listen first, read Port, and
    // call Serve later, which calls Listen again.
    if (m.listening) return runtime::Ok();
    if (m.shuttingDown) return runtime::Fail("http: Server closed");
  }
  error_code ec;
  // An empty address means every IPv4 interface. Host names are not resolved; the address must be
  // numeric.
  auto addr = asio::ip::make_address(m.opt.address.empty() ? "0.0.0.0" : m.opt.address, ec);
  if (ec)
    return runtime::Fail(
        fmt::format("listen tcp {}:{}: {}", m.opt.address, m.opt.port, ec.message()));
  tcp::endpoint ep(addr, m.opt.port);
  auto fail = [&](std::string_view op) {
    // A separate error code, so that closing does not overwrite ec before it goes into the
    // message. Closing lets a later Listen open the acceptor afresh.
    error_code ignored;
    m.acceptor.close(ignored);
    return runtime::Fail(
        fmt::format("listen tcp {}:{}: {}: {}", m.opt.address, m.opt.port, op, ec.message()));
  };
  m.acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  m.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  m.acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Read back from the socket, because with a configured port of 0 the system chooses one.
  m.port = m.acceptor.local_endpoint(ec).port();
  std::lock_guard lk(m.mu);
  m.listening = true;
  return runtime::Ok();
}

std::uint16_t HTTPServer::Port() const { return impl_->port.load(); }

bool HTTPServer::ShuttingDown() const {
  std::lock_guard lk(impl_->mu);
  return impl_->shuttingDown;
}

std::size_t HTTPServer::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

asio::awaitable<runtime::Status> HTTPServer::Serve() {
  auto loop = impl_->ServeLoop(shared_from_this());
  // Runs on the strand where Shutdown closes the acceptor and cancels the timer, so these never
  // overlap with the loop. The shared pointer given to the loop keeps the server alive.
  co_return co_await asio::co_spawn(impl_->strand, std::move(loop), asio::use_awaitable);
}

void HTTPServer::Shutdown() {
  auto& m = *impl_;
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lk(m.mu);
    if (m.shuttingDown) return;
    m.shuttingDown = true;
    for (const auto& c : m.conns) {
      if (c->state == Conn::State::Idle) {
        // Marked under the lock, so a request that arrives just now is turned away by
        // BeginRequest.
        c->state = Conn::State::Closing;
        idle.push_back(c);
      }
    }
  }
  for (const auto& c : idle) Impl::CloseConn(c);
  asio::post(m.strand, [self = shared_from_this()] {
    error_code ec;
    // Ends the pending accept with an error; the loop then sees shuttingDown and starts to drain.
    self->impl_->acceptor.close(ec);
    self->impl_->drained.cancel();
  });
}

asio::awaitable<runtime::Status> HTTPServer::Impl::ServeLoop(std::shared_ptr<HTTPServer> self) {
  if (auto st = self->Listen(); !st) co_return st;
  AcceptBackoff backoff;
  asio::steady_timer pause(strand);
  for (;;) {
    // Each connection lives wholly on one loop, the loops taken in turn.
    const auto home = runtime::MakeStrand(runtime::SpreadExecutor(ex));
    // The new socket is bound to home, so all later work on it runs there and not on the
    // acceptor's strand.
    auto [ec, sock] = co_await acceptor.async_accept(home, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      {
        std::lock_guard lk(mu);
        if (shuttingDown) break;
      }
      // Retrying cannot help once the acceptor is closed without a shutdown, so the loop reports
      // the failure.
      if (!acceptor.is_open()) co_return runtime::Fail("accept: " + ec.message());
      auto d = backoff.Next();
      logging::SErrorf("http: Accept error: {}; retrying in {}ms", ec.message(), d.count());
      pause.expires_after(d);
      // Shutdown does not cancel this timer. After the pause, at most 1 s, the next accept fails
      // on the closed acceptor and the loop ends.
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.Reset();
    auto c = std::make_shared<Conn>(std::move(sock));
    error_code pe;
    // Fails if the peer has already gone; the address then stays empty and the first read ends the
    // connection.
    auto peer = c->stream.socket().remote_endpoint(pe);
    c->remoteAddr = pe ? std::string() : AddrText(peer);
    {
      std::lock_guard lk(mu);
      // Shutdown may have run since the accept and would have missed this connection. Testing and
      // inserting under one lock closes that gap; the dropped socket closes itself.
      if (shuttingDown) break;
      conns.insert(c);
    }
    runtime::Spawn(c->stream.get_executor(), RunConn(self, c), "http connection");
  }
  // Draining: requests in progress may finish until the deadline.
  auto deadline = std::chrono::steady_clock::now() + opt.shutdownTimeout;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (conns.empty()) break;
    }
    // Time is up: whatever is left is closed, and the loop returns without waiting for it.
    // Handlers still running keep the server alive through their own pointer.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::vector<std::shared_ptr<Conn>> left;
      {
        std::lock_guard lk(mu);
        for (const auto& c : conns) {
          c->state = Conn::State::Closing;
          left.push_back(c);
        }
      }
      for (const auto& c : left) CloseConn(c);
      break;
    }
    drained.expires_at(deadline);
    // Forget posts its cancel to this strand, and nothing suspends between the empty check and
    // this wait. The cancel for the last connection therefore cannot slip in between and be lost.
    co_await drained.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return runtime::Ok();
}

namespace {

// Beast's header limit bounds only the part of a header not yet parsed, so a header sent
// in small pieces could grow without end; this bounds the whole block.
asio::awaitable<error_code> ReadHeader(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       http::request_parser<http::string_body>& parser) {
  std::size_t parsed = 0;
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      std::size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      // Counts what the parser has taken over all rounds, which the buffer size alone no longer
      // shows.
      parsed += n;
      if (parsed > kMaxHeaderBytes) co_return http::error::header_limit;
      // need_more only means the header is incomplete, so the loop reads on.
      if (ec && ec != http::error::need_more) co_return ec;
      // Bytes after the header stay in the buffer for the body or the next request.
      if (parser.is_header_done()) co_return error_code{};
    }
    if (parsed + buffer.size() >= kMaxHeaderBytes) co_return http::error::header_limit;
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      // End of input before any byte is a normal end, after some bytes a cut-off request.
      // RefusalStatus has an answer for neither.
      co_return parsed + buffer.size() + n == 0 ? http::error::end_of_stream
                                                : http::error::partial_message;
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

}  // namespace

asio::awaitable<void> HTTPServer::Impl::Refuse(Conn& c, int status, unsigned version) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = fmt::format("{} {}", status, StatusText(status));
  res.prepare_payload();
  c.stream.expires_after(opt.writeTimeout);
  auto [wec, wn] = co_await http::async_write(c.stream, res, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  // The peer may still be sending what was refused. Closing with unread bytes would reset
  // the connection and could discard the answer before the peer reads it, so half-close
  // and read the rest away for a moment first.
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once before the loop, so it limits the whole draining and not each read. When it expires
  // the read fails and the loop ends.
  c.stream.expires_after(std::min<std::chrono::milliseconds>(kLingerTime, opt.headerTimeout));
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto [rec, n] =
        co_await c.stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
}

asio::awaitable<bool> HTTPServer::Impl::Respond(Conn& c,
                                                const http::request<http::string_body>& req,
                                                HTTPResponse res, bool keepAlive) {
  // A handler that leaves the status at 0 answers 200.
  http::response<http::string_body> out{
      static_cast<http::status>(res.status == 0 ? 200 : res.status), req.version()};
  bool typed = false;
  for (auto& [k, v] : res.headers) {
    if (utils::EqualFoldAscii(k, "Content-Type")) typed = true;
    if (utils::EqualFoldAscii(k, "Content-Length") || utils::EqualFoldAscii(k, "Connection") ||
        utils::EqualFoldAscii(k, "Transfer-Encoding"))
      continue;  // the server frames the message itself
    // insert keeps repeated names such as Set-Cookie apart, where set would replace the earlier
    // one.
    out.insert(k, v);
  }
  if (!typed && !res.body.empty()) out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.body() = std::move(res.body);
  out.keep_alive(keepAlive);
  // Derives the framing fields from the body, so it has to come after the body is in place.
  out.prepare_payload();
  c.stream.expires_after(opt.writeTimeout);
  auto [ec, n] = co_await http::async_write(c.stream, out, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

namespace {

// The status that answers input the parser gave up on (header limits aside); none when
// the peer just went away.
std::optional<int> RefusalStatus(const error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  // A peer that closed early, reset the connection or timed out gets no answer, as nobody is there
  // to read it.
  if (IsHTTPError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
    return 400;
  return std::nullopt;
}

// The request as handlers see it; none when its path has a malformed escape.
std::optional<HTTPRequest> ToRequest(const http::request<http::string_body>& req,
                                     const std::string& remoteAddr) {
  HTTPRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::string_view target = r.target;
  auto q = target.find('?');
  // Split before decoding, so an escaped "?" stays in the path. "/a%20b?x=%31" gives the path "/a
  // b" and the raw query "x=%31", still escaped. Without a "?" the whole target is the path.
  auto path = DecodePath(target.substr(0, q));
  if (!path) return std::nullopt;
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  r.path = std::move(*path);
  r.remoteAddr = remoteAddr;
  r.version = static_cast<int>(req.version());
  for (const auto& f : req)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.host = std::string(req[http::field::host]);
  return r;
}

}  // namespace

asio::awaitable<bool> HTTPServer::Impl::AwaitRequest(const std::shared_ptr<Conn>& c,
                                                     beast::flat_buffer& buffer, bool first) {
  // The first request's header time runs from the accept; later ones wait idle first.
  if (first) c->stream.expires_after(opt.headerTimeout);
  // The buffer may already hold the next request, read together with the previous one; then there
  // is nothing to wait for.
  if (buffer.size() == 0) {
    if (!first) c->stream.expires_after(opt.idleTimeout);
    auto [ec, n] = co_await c->stream.async_read_some(buffer.prepare(4096),
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    buffer.commit(n);
  }
  // Marked active at the first bytes, so Shutdown lets a half-received request finish.
  if (!BeginRequest(c)) co_return false;
  // Replaces the idle limit. Neither ReadHeader nor ReadBody sets a new one, so header and body
  // share this time.
  if (!first) c->stream.expires_after(opt.headerTimeout);
  co_return true;
}

asio::awaitable<bool> HTTPServer::Impl::ReadRequestHeader(Conn& c, beast::flat_buffer& buffer,
                                                          RequestParser& parser) {
  const error_code ec = co_await ReadHeader(c.stream, buffer, parser);
  if (!ec) co_return true;
  if (ec == http::error::header_limit) {
    // The parser may have failed before it knew the version, so the answer uses HTTP/1.1.
    co_await Refuse(c, 431, 11);
  } else if (auto status = RefusalStatus(ec)) {
    co_await Refuse(c, *status, 11);
  }
  co_return false;
}

asio::awaitable<bool> HTTPServer::Impl::Upgrade(const std::shared_ptr<Conn>& c,
                                                const http::request<http::string_body>& req,
                                                const HTTPRequest& r) {
  if (!beast::websocket::is_upgrade(req)) {
    co_await Refuse(*c, 400, req.version());  // the handshake refuses plain requests
    co_return false;
  }
  // From here Shutdown neither closes this connection nor waits for it.
  Forget(c);  // upgraded connections are not the server's any more
  // The stream is moved away, so c->stream must not be used afterwards; RunConn returns at once
  // when this method yields true.
  auto [wec, conn] = co_await detail::AcceptWebSocket(std::move(c->stream), req, r.remoteAddr,
                                                      opt.wsReadMessageMax);
  if (wec) co_return true;
  // Nothing the handler throws may skip the Close below.
  try {
    co_await (*routes.Upgrade())(conn, r);
  } catch (...) {
    runtime::LogFault("websocket handler", std::current_exception());
  }
  conn->Close();
  co_return true;
}

asio::awaitable<bool> HTTPServer::Impl::ReadBody(Conn& c, beast::flat_buffer& buffer,
                                                 RequestParser& parser) {
  // A request without a body is complete once its header is parsed.
  if (parser.is_done()) co_return true;
  const unsigned version = parser.get().version();
  // A declared length over the limit is refused before 100 Continue is sent, so a client that
  // waits for it never sends the body. A chunked body has no declared length and meets the
  // parser's own limit during the read, which also gives 413.
  if (parser.content_length() && *parser.content_length() > opt.maxBodyBytes) {
    co_await Refuse(c, 413, version);
    co_return false;
  }
  if (utils::EqualFoldAscii(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, version};
    auto [cec, cn] =
        co_await http::async_write(c.stream, cont, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return false;
  }
  // Takes what is left in the buffer first, then reads from the socket.
  auto [bec, bn] =
      co_await http::async_read(c.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (!bec) co_return true;
  if (auto status = RefusalStatus(bec)) co_await Refuse(c, *status, version);
  co_return false;
}

asio::awaitable<std::optional<HTTPResponse>> HTTPServer::Impl::Handle(const HTTPHandler* handler,
                                                                      const HTTPRequest& r) {
  HTTPResponse res;
  if (!handler) {
    res.status = 404;
    res.body = "404 page not found\n";
    co_return res;
  }
  try {
    co_await (*handler)(r, res);
  } catch (...) {
    runtime::LogFault("http handler " + r.path, std::current_exception());
    // What the handler had filled in is dropped, and RunConn answers 500. It is sent from there
    // because a catch block cannot contain co_await.
    co_return std::nullopt;
  }
  co_return res;
}

asio::awaitable<void> HTTPServer::Impl::RunConn(std::shared_ptr<HTTPServer> self,
                                                std::shared_ptr<Conn> c) {
  // Its destructor takes the connection out of the set on every way out, including an exception.
  // The self parameter outlives it and keeps the Impl valid.
  struct Leave {
    Impl* m;
    std::shared_ptr<Conn> c;
    ~Leave() { m->Forget(c); }
  } leave{this, c};

  // Shared by all requests of the connection, since a read may bring in the start of the next one.
  beast::flat_buffer buffer(kMaxBufferedBytes);
  for (bool first = true;; first = false) {
    if (!co_await AwaitRequest(c, buffer, first)) break;

    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(opt.maxBodyBytes);
    if (!co_await ReadRequestHeader(*c, buffer, parser)) break;
    auto& req = parser.get();
    auto r = ToRequest(req, c->remoteAddr);
    if (!r) {
      co_await Refuse(*c, 400, req.version());
      break;
    }

    const HTTPHandler* handler = routes.Find(r->path);
    // A path with a route goes to its handler even if the request asks for an upgrade. With no
    // upgrade handler installed, an unknown path falls through to the 404 in Handle.
    if (!handler && routes.Upgrade()) {
      const bool handedOver = co_await Upgrade(c, req, *r);
      if (handedOver) co_return;
      break;
    }

    if (!co_await ReadBody(*c, buffer, parser)) break;
    r->body = std::move(req.body());
    // A handler may take as long as it needs; Respond sets the limit for writing.
    c->stream.expires_never();

    auto res = co_await Handle(handler, *r);
    if (!res) {
      co_await Refuse(*c, 500, req.version());
      break;
    }
    // Once a shutdown has begun, the answer tells the client that the connection will close.
    const bool keep = req.keep_alive() && !self->ShuttingDown();
    const bool sent = co_await Respond(*c, req, std::move(*res), keep);
    // EndRequest looks again, because a shutdown may have begun while the answer was being
    // written.
    if (!sent || !keep || !EndRequest(c)) break;
  }
  error_code ec;
  // Every break above ends here; only a connection handed to Upgrade does not, as its stream has
  // moved. Sending is ended first, so the peer sees the end of the data.
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c->stream.close();
}

}  // namespace server
