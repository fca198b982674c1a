/*
 * Carries a connection's bytes over TCP with Boost.Asio and turns Asio's error codes into the
 * texts callers report. A Socket gets connected by Dial or by ServerSocket::Accept; both save the
 * endpoint addresses at that point, because a closed socket can no longer supply them for error
 * messages. Dial moves its work onto the socket's strand by itself, while Close, ReadFull and
 * Write count on the caller being there. The closed flag links Close with ReadFull, so a read
 * ended by the owner is not taken for a lost peer.
 */
#include "drovan/transport/socket/socket.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "utils/hostport.h"

namespace drovan::transport::socket {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Completions yield the error code in a tuple instead of throwing, so the code after a co_await
// has to check it.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// IPv6 text contains colons itself, so brackets keep the port apart.
std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

struct Socket::Impl {
  explicit Impl(asio::any_io_executor ex) : sock(ex) {}
  explicit Impl(tcp::socket s) : sock(std::move(s)) { Remember(); }

  // An endpoint that cannot be read leaves its text as it was.
  void Remember() {
    boost::system::error_code ec;
    auto l = sock.local_endpoint(ec);
    if (!ec) local = EndpointText(l);
    auto r = sock.remote_endpoint(ec);
    if (!ec) remote = EndpointText(r);
  }
  // Both codes tested here mean that the socket was closed on this side, so they share one text.
  std::string OpError(std::string_view op, const boost::system::error_code& ec) const {
    std::string why = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                          ? std::string("use of closed network connection")
                          : ec.message();
    return fmt::format("{} tcp {}->{}: {}", op, local, remote, why);
  }

  tcp::socket sock;
  bool closed = false;  // closed by its owner (strand)
  std::string local;
  std::string remote;
};

Socket::Socket(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is an incomplete type in the header.
Socket::~Socket() = default;

void Socket::Close() {
  boost::system::error_code ec;
  // Set before the socket is closed, so a read that resumes afterwards finds it.
  impl_->closed = true;
  // No shutdown first: a pending read would end as a plain end of stream instead
  // of failing as a read on a closed connection.
  if (impl_->sock.is_open()) impl_->sock.close(ec);
}

namespace {

// What the dial and its deadline share; both run on the socket's strand.
struct DialState {
  explicit DialState(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  // Stops a deadline handler that was already queued when the dial ended; cancelling the timer
  // cannot recall it.
  bool finished = false;
  bool timedOut = false;
};

}  // namespace

// Runs on the socket's strand, so the deadline's handler (which cancels the lookup
// and closes the socket) never runs beside the dial's own steps.
static asio::awaitable<Status> DialOnStrand(tcp::socket& sock, const std::string& host,
                                            std::uint16_t port, const std::string& prefix,
                                            std::chrono::steady_clock::duration timeout) {
  // Shared, because the timer's handler may still run after this coroutine has returned.
  auto st = std::make_shared<DialState>(sock.get_executor());
  st->timer.expires_after(timeout);
  st->timer.async_wait([st, &sock](boost::system::error_code ec) {
    // sock may be gone once the dial has finished, so these checks come before it is touched.
    if (ec || st->finished) return;
    st->timedOut = true;
    // Either step may be pending: cancelling ends a lookup, closing the socket ends a connect.
    st->resolver.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  // Each return below goes through here, so the timer cannot close a socket already handed over as
  // connected.
  auto finish = [&](Status s) {
    st->finished = true;
    st->timer.cancel();
    return s;
  };
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // A literal address skips the lookup.
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, port);
  } else {
    const std::string service = std::to_string(port);
    auto [rec, results] =
        co_await st->resolver.async_resolve(host, service, tcp::resolver::numeric_service, kToken);
    // Checked before rec, since a cancelled lookup also reports an error, which would hide the
    // timeout.
    if (st->timedOut) co_return finish(Fail(prefix + ": i/o timeout"));
    if (rec) co_return finish(Fail(prefix + ": lookup " + host + ": " + rec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  // Tries the endpoints in turn; one deadline covers the lookup and all attempts together.
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, kToken);
  if (st->timedOut) co_return finish(Fail(prefix + ": i/o timeout"));
  if (cec) co_return finish(Fail(prefix + ": connect: " + cec.message()));
  // Sends small frames at once instead of holding them back to merge. A failure is ignored, as the
  // connection works without it.
  sock.set_option(tcp::no_delay(true), ec);
  co_return finish(Status{});
}

// Address faults are reported before any network work. host and prefix are passed on by reference,
// so they must stay in this frame until the awaited dial ends.
asio::awaitable<Status> Socket::Dial(std::string_view network, std::string_view address,
                                     std::chrono::steady_clock::duration timeout) {
  std::string prefix = fmt::format("dial {} {}", network, address);
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail(prefix + ": unknown network " + std::string(network));
  }
  const auto hp = utils::SplitHostPort(address);
  if (!hp) co_return Fail(fmt::format("{}: {}", prefix, utils::HostPortFaultText(hp.error())));
  const std::string host(hp->host);
  auto dial = DialOnStrand(impl_->sock, host, hp->port, prefix, timeout);
  auto s =
      co_await asio::co_spawn(impl_->sock.get_executor(), std::move(dial), asio::use_awaitable);
  if (s) impl_->Remember();
  co_return s;
}

// Saved text: empty before a connection, still there after Close.
std::string Socket::LocalAddr() const { return impl_->local; }
std::string Socket::RemoteAddr() const { return impl_->remote; }

asio::awaitable<Status> Socket::ReadFull(std::span<char> buf) {
  auto [ec, n] =
      co_await asio::async_read(impl_->sock, asio::buffer(buf.data(), buf.size()), kToken);
  if (!ec) co_return Status{};
  // Comes first, so a read that fails after Close gives the same error whatever code Asio
  // returned.
  if (impl_->closed) co_return Fail(impl_->OpError("read", asio::error::operation_aborted));
  if (ec == asio::error::eof) {
    // With 8 bytes wanted, an end after 0 gives EofError, an end after 3 "unexpected EOF".
    co_return n == 0 ? Fail(EofError()) : Fail(std::string(kErrUnexpectedEof));
  }
  co_return Fail(impl_->OpError("read", ec));
}

// async_write repeats partial writes until all is sent; data is only a view, so its bytes must
// stay valid until then.
asio::awaitable<Status> Socket::Write(std::string_view data) {
  auto [ec, n] =
      co_await asio::async_write(impl_->sock, asio::buffer(data.data(), data.size()), kToken);
  if (ec) co_return Fail(impl_->OpError("write", ec));
  co_return Status{};
}

struct ServerSocket::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

ServerSocket::ServerSocket(asio::any_io_executor ex)
    : impl_(std::make_unique<Impl>(std::move(ex))) {}
ServerSocket::~ServerSocket() { Close(); }

// The steps are chained on ec, so the first failure skips the rest and is the one reported.
Status ServerSocket::Listen(std::string network, std::string address) {
  const auto hp = utils::SplitHostPort(address);
  if (!hp)
    return Fail(
        fmt::format("listen {} {}: {}", network, address, utils::HostPortFaultText(hp.error())));
  boost::system::error_code ec;
  // An empty host listens on all IPv4 interfaces. Names such as localhost are refused, as only
  // literal addresses are parsed.
  auto ip = asio::ip::make_address(hp->host.empty() ? "0.0.0.0" : hp->host, ec);
  if (ec) return Fail("listen " + network + " " + address + ": " + ec.message());
  tcp::endpoint ep(ip, hp->port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen " + network + " " + address + ": " + ec.message());
  return {};
}

// The new socket runs on ex, not on the acceptor's executor, so a connection can be given a strand
// of its own.
asio::awaitable<Result<std::unique_ptr<Socket>>> ServerSocket::Accept(asio::any_io_executor ex) {
  auto [ec, s] = co_await impl_->acceptor.async_accept(ex, kToken);
  if (ec) co_return Fail("accept: " + ec.message());
  co_return std::make_unique<Socket>(std::make_unique<Socket::Impl>(std::move(s)));
}

// A pending Accept then returns an "accept: " error. The destructor calls this too, so closing
// twice has to be harmless.
void ServerSocket::Close() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

// Asks the system, so a listen on port 0 shows the port really chosen; empty when not bound.
std::string ServerSocket::Addr() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

}  // namespace drovan::transport::socket
