#include "tests/rpcsim/rpcsim.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace rpcsim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

std::uint32_t GetU32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
void PutU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

class SimConn : public Conn, public std::enable_shared_from_this<SimConn> {
 public:
  SimConn(tcp::socket s, std::size_t id) : sock_(std::move(s)), id_(id) {}
  std::size_t id() const override { return id_; }
  void Reply(const proto::Header& header, const std::string& body) override {
    std::string h = header.SerializeAsString();
    std::string frame = "\xAC\xDF";
    frame += '\0';
    frame += '\0';
    PutU32(frame, static_cast<std::uint32_t>(12 + h.size() + body.size()));
    PutU32(frame, static_cast<std::uint32_t>(h.size()));
    frame += h;
    frame += body;
    SendRaw(frame);
  }
  void SendRaw(const std::string& bytes) override {
    boost::system::error_code ec;
    if (sock_.is_open()) asio::write(sock_, asio::buffer(bytes), ec);
  }
  void Close() override {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  tcp::socket& socket() { return sock_; }

 private:
  tcp::socket sock_;
  std::size_t id_;
};

// What handlers keep: it never outlives the simulator's sockets, so a handler may
// hold it after the simulator is gone (it then does nothing).
class ConnHandle : public Conn {
 public:
  explicit ConnHandle(const std::shared_ptr<SimConn>& c) : c_(c), id_(c->id()) {}
  std::size_t id() const override { return id_; }
  void Reply(const proto::Header& header, const std::string& body) override {
    if (auto c = c_.lock()) c->Reply(header, body);
  }
  void SendRaw(const std::string& bytes) override {
    if (auto c = c_.lock()) c->SendRaw(bytes);
  }
  void Close() override {
    if (auto c = c_.lock()) c->Close();
  }

 private:
  std::weak_ptr<SimConn> c_;
  std::size_t id_;
};

}  // namespace

struct RpcSim::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  Handler handler;
  std::vector<Request> requests;
  std::size_t accepted = 0;
  std::size_t disconnected = 0;
  std::string addr;

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kToken);
      if (ec) co_return;
      std::size_t id;
      {
        std::lock_guard lock(mu);
        id = ++accepted;
      }
      auto conn = std::make_shared<SimConn>(std::move(s), id);
      asio::co_spawn(io, Serve(conn), asio::detached);
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<SimConn> conn) {
    std::shared_ptr<Conn> handle = std::make_shared<ConnHandle>(conn);
    for (;;) {
      unsigned char prefix[12];
      auto [ec, n] = co_await asio::async_read(conn->socket(), asio::buffer(prefix), kToken);
      if (ec) break;
      std::uint32_t total = GetU32(prefix + 4), hlen = GetU32(prefix + 8);
      if (total < 12 || hlen > total - 12) break;
      std::string rest(total - 12, '\0');
      auto [ec2, n2] = co_await asio::async_read(conn->socket(), asio::buffer(rest), kToken);
      if (ec2) break;
      Request req;
      req.conn = conn->id();
      if (!req.header.ParseFromString(rest.substr(0, hlen))) break;
      req.body = rest.substr(hlen);
      req.frame = std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) + rest;
      Handler h;
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
        h = handler;
      }
      cv.notify_all();
      if (h) h(handle, req);
    }
    conn->Close();
    {
      std::lock_guard lock(mu);
      ++disconnected;
    }
    cv.notify_all();
  }
};

RpcSim::RpcSim(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->addr = "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

RpcSim::~RpcSim() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string RpcSim::Addr() const { return impl_->addr; }

void RpcSim::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::size_t RpcSim::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t RpcSim::Disconnected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->disconnected;
}

std::vector<Request> RpcSim::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool RpcSim::WaitRequests(std::size_t n, std::chrono::seconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

bool RpcSim::WaitDisconnected(std::size_t n, std::chrono::seconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->disconnected >= n; });
}

void RpcSim::Post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

proto::Header ReplyHeader(const Request& req) {
  proto::Header h;
  h.set_seq(req.header.seq());
  h.set_type(req.header.type());
  return h;
}

Handler Echo() {
  return [](const std::shared_ptr<Conn>& conn, const Request& req) {
    conn->Reply(ReplyHeader(req), req.body);
  };
}

Handler Silent() {
  return [](const std::shared_ptr<Conn>&, const Request&) {};
}

}  // namespace rpcsim
