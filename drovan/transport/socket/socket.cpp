#include "drovan/transport/socket/socket.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace drovan::transport::socket {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Splits "host:port" / "[v6]:port"; false when there is no port.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !port.empty();
}

}  // namespace

struct Socket::Impl {
  explicit Impl(asio::any_io_executor ex) : sock(ex) {}
  explicit Impl(tcp::socket s) : sock(std::move(s)) { Remember(); }

  void Remember() {
    boost::system::error_code ec;
    auto l = sock.local_endpoint(ec);
    if (!ec) local = EndpointText(l);
    auto r = sock.remote_endpoint(ec);
    if (!ec) remote = EndpointText(r);
  }
  std::string OpError(std::string_view op, const boost::system::error_code& ec) const {
    std::string why = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                          ? std::string("use of closed network connection")
                          : ec.message();
    return fmt::format("{} tcp {}->{}: {}", op, local, remote, why);
  }

  tcp::socket sock;
  std::string local;
  std::string remote;
};

Socket::Socket(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() = default;

void Socket::Close() {
  boost::system::error_code ec;
  if (impl_->sock.is_open()) {
    impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
    impl_->sock.close(ec);
  }
}

asio::awaitable<Status> Socket::Dial(std::string_view network, std::string_view address,
                                     std::chrono::steady_clock::duration timeout) {
  std::string prefix = fmt::format("dial {} {}", network, address);
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail(prefix + ": unknown network " + std::string(network));
  }
  std::string host, port;
  if (!SplitHostPort(address, host, port)) co_return Fail(prefix + ": missing port in address");
  auto ex = impl_->sock.get_executor();
  asio::steady_timer timer(ex, timeout);
  tcp::resolver resolver(ex);
  auto resolved = co_await (resolver.async_resolve(host, port, kToken) || timer.async_wait(kToken));
  if (resolved.index() == 1) co_return Fail(prefix + ": i/o timeout");
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return Fail(prefix + ": lookup " + host + ": " + rec.message());
  auto connected =
      co_await (asio::async_connect(impl_->sock, endpoints, kToken) || timer.async_wait(kToken));
  if (connected.index() == 1) {
    Close();
    co_return Fail(prefix + ": i/o timeout");
  }
  auto [cec, ep] = std::get<0>(connected);
  if (cec) co_return Fail(prefix + ": connect: " + cec.message());
  boost::system::error_code ec;
  impl_->sock.set_option(tcp::no_delay(true), ec);
  impl_->Remember();
  co_return Status{};
}

std::string Socket::LocalAddr() const { return impl_->local; }
std::string Socket::RemoteAddr() const { return impl_->remote; }

asio::awaitable<Status> Socket::ReadFull(std::span<char> buf) {
  auto [ec, n] =
      co_await asio::async_read(impl_->sock, asio::buffer(buf.data(), buf.size()), kToken);
  if (!ec) co_return Status{};
  if (ec == asio::error::eof) {
    co_return n == 0 ? Fail(EofError()) : Fail(std::string(kErrUnexpectedEof));
  }
  co_return Fail(impl_->OpError("read", ec));
}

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

Status ServerSocket::Listen(std::string network, std::string address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port))
    return Fail("listen " + network + " " + address + ": missing port in address");
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Fail("listen " + network + " " + address + ": " + ec.message());
  unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
  tcp::endpoint ep(ip, static_cast<unsigned short>(p));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen " + network + " " + address + ": " + ec.message());
  return {};
}

asio::awaitable<Result<std::unique_ptr<Socket>>> ServerSocket::Accept(asio::any_io_executor ex) {
  auto [ec, s] = co_await impl_->acceptor.async_accept(ex, kToken);
  if (ec) co_return Fail("accept: " + ec.message());
  co_return std::make_unique<Socket>(std::make_unique<Socket::Impl>(std::move(s)));
}

void ServerSocket::Close() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::string ServerSocket::Addr() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

}  // namespace drovan::transport::socket
