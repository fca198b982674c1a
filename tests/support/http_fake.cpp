#include "tests/support/http_fake.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/test_ca.h"
#include "utils/ascii.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;

bool EqualNoCase(std::string_view a, std::string_view b) { return utils::EqualFoldAscii(a, b); }

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualNoCase(k, name)) return v;
  }
  return "";
}

struct HttpFake::Impl {
  explicit Impl(HttpFakeOptions o) : options(o) {}

  HttpFakeOptions options;
  std::string host = "127.0.0.1";
  uint16_t port = 0;

  mutable std::mutex mu;  // guards routes, requests, connections
  mutable std::condition_variable recorded;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  std::vector<HttpRequest> requests;
  std::size_t connections = 0;

  // Declared before io so that it outlives the TLS streams in the coroutine frames io destroys.
  std::unique_ptr<asio::ssl::context> ssl;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  HttpReply Answer(const HttpRequest& req) {
    HttpHandler handler;
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
      recorded.notify_all();
      auto find = [&](const std::string& method) {
        auto it = routes.find({method, req.path});
        return it == routes.end() ? nullptr : &it->second;
      };
      const HttpHandler* h = find(req.method);
      if (h == nullptr && req.method == "HEAD") h = find("GET");
      if (h == nullptr) h = find("*");
      if (h == nullptr) {
        auto it = routes.find({"*", "*"});
        if (it != routes.end()) h = &it->second;
      }
      if (h != nullptr) handler = *h;
    }
    if (!handler) return HttpReply{.status = 404, .body = "no route"};
    try {
      return handler(req);
    } catch (const std::exception& e) {
      return HttpReply{.status = 500, .body = std::string("handler failed: ") + e.what()};
    }
  }

  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      if (hec) co_return;
      // libcurl asks before it sends a large body and would otherwise wait a second.
      if (EqualNoCase(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, parser.get().version()};
        auto [cec, cn] = co_await http::async_write(stream, go, kTuple);
        if (cec) co_return;
      }
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec) co_return;
      auto& msg = parser.get();
      HttpRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& field : msg) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      req.body = std::move(msg.body());
      req.keepAlive = msg.keep_alive();

      HttpReply reply = Answer(req);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
        co_await timer.async_wait(kTuple);
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), msg.version()};
      for (const auto& [k, v] : reply.headers) res.insert(k, v);
      bool keep = req.keepAlive && !reply.close;
      res.keep_alive(keep);
      if (req.method == "HEAD") {
        res.content_length(reply.body.size());
        http::response_serializer<http::string_body> sr{res};
        auto [wec, wn] = co_await http::async_write_header(stream, sr, kTuple);
        if (wec) co_return;
      } else {
        res.body() = std::move(reply.body);
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
        if (wec) co_return;
      }
      if (!keep) co_return;
    }
  }

  asio::awaitable<void> Session(tcp::socket socket) {
    if (!ssl) {
      co_await Serve(socket);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (options.handshakeDelay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, options.handshakeDelay);
      co_await timer.async_wait(kTuple);
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await Serve(stream);
    co_await stream.async_shutdown(kTuple);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      asio::co_spawn(io, Session(std::move(socket)), asio::detached);
    }
  }
};

HttpFake::HttpFake(HttpFakeOptions options) : impl_(std::make_unique<Impl>(options)) {
  if (options.tls) {
    const TestCA& ca = options.ca != nullptr ? *options.ca : TestCA::Shared();
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3);
    impl_->ssl->use_certificate_chain(asio::buffer(ca.serverCertPem()));
    impl_->ssl->use_private_key(asio::buffer(ca.serverKeyPem()), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

HttpFake::~HttpFake() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Destroying the io_context (with impl_) destroys the sessions and closes their sockets.
}

void HttpFake::ClearRoutes() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}

void HttpFake::Route(std::string method, std::string path, HttpReply reply) {
  Route(std::move(method), std::move(path),
        [reply = std::move(reply)](const HttpRequest&) { return reply; });
}

void HttpFake::Route(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpFake::Redirect(std::string method, std::string path, std::string location, int status) {
  Route(std::move(method), std::move(path),
        HttpReply{.status = status, .headers = {{"Location", std::move(location)}}});
}

const std::string& HttpFake::host() const { return impl_->host; }
uint16_t HttpFake::port() const { return impl_->port; }
bool HttpFake::tls() const { return impl_->ssl != nullptr; }

std::string HttpFake::BaseUrl() const {
  return std::string(tls() ? "https://" : "http://") + impl_->host + ":" +
         std::to_string(impl_->port);
}

std::string HttpFake::LocalhostUrl() const {
  return std::string(tls() ? "https://" : "http://") + "localhost:" + std::to_string(impl_->port);
}

std::vector<HttpRequest> HttpFake::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpFake::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool HttpFake::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void HttpFake::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::size_t HttpFake::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace testsupport
