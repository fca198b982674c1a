/*
 * Runs a TCP server on loopback that records what its clients send and lets a test wait for it or
 * send back. Listen opens the port, then Accept loops in a coroutine and gives each new socket a
 * recorder for raw bytes, a message callback and a close callback. The message and close callbacks
 * update counters and queues under one mutex and wake the Wait* methods through one condition
 * variable. A peer must already be owned by a shared_ptr when Listen or Stop is called, since both
 * rely on shared_from_this.
 */
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gprotocol/tcp_transport.h"
#include "gprotocol/uuid.h"
#include "internal/pkg/runtime/guard.h"
#include "tests/platform/platformsim.h"

namespace platformsim {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Peer::Listener {
  explicit Listener(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

// One accepted connection; its counters and head change only under the peer's mu_. Entries stay in
// conns_ after the socket closes, so Describe can still report them.
struct Peer::Conn {
  gprotocol::SocketPtr so;
  std::string remote;
  std::size_t messages = 0;  // decoded
  std::size_t reads = 0;
  std::size_t buffered = 0;  // the read buffer's size after the last read
  std::string head;          // the first bytes received
};

// Notes what each connection receives before it is decoded; takes nothing.
class Peer::Recorder : public gprotocol::Filter {
 public:
  // Weak pointers, because the peer owns the Conn, the Conn its socket, and the socket is given
  // this filter; strong ones would close a cycle.
  Recorder(std::weak_ptr<Peer> peer, std::weak_ptr<Conn> conn)
      : peer_(std::move(peer)), conn_(std::move(conn)) {}
  bool OnMessage(const gprotocol::SocketPtr&, gprotocol::Message&) override { return false; }
  bool OnRecv(const gprotocol::SocketPtr&, std::span<const std::uint8_t> data) override {
    auto p = peer_.lock();
    auto c = conn_.lock();
    if (!p || !c) return false;
    std::lock_guard lock(p->mu_);
    // Only the first read fills head: if it brings 10 bytes, head stays at 10 even when more
    // follow, and a longer one is cut to 24.
    if (c->reads++ == 0) c->head.assign(data.begin(), data.begin() + std::min(data.size(), kHead));
    c->buffered = data.size();
    return false;
  }

 private:
  static constexpr std::size_t kHead = 24;
  std::weak_ptr<Peer> peer_;
  std::weak_ptr<Conn> conn_;
};

namespace {

// Counts the connections the other side (or we) closed.
class CloseNotify : public gprotocol::Notify {
 public:
  explicit CloseNotify(std::function<void()> fn) : fn_(std::move(fn)) {}
  void OnClose(const gprotocol::SocketPtr&) override { fn_(); }
  void OnReadTimeOut(const gprotocol::SocketPtr&) override {}

 private:
  std::function<void()> fn_;
};

}  // namespace

// ex_ is declared before listener_, so the strand exists by the time the acceptor is built on it.
Peer::Peer(asio::any_io_executor ex, std::string name)
    : ex_(asio::make_strand(ex)),
      name_(std::move(name)),
      listener_(std::make_unique<Listener>(ex_)) {}

// Defined here because destroying the unique_ptr needs the complete Listener, which the header
// only declares.
Peer::~Peer() = default;

// Each step runs only if the one before it succeeded, so ec holds the first failure.
runtime::Status Peer::Listen(std::uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  auto& a = listener_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return runtime::Fail(name_ + " listen: " + ec.message());
  // Read back from the socket, since a requested port of 0 leaves the choice to the system.
  port_ = a.local_endpoint().port();
  Accept();
  return runtime::Ok();
}

// The coroutine holds a strong reference, so the peer lives at least until an accept fails, as it
// does once Stop closes the acceptor.
void Peer::Accept() {
  auto self = shared_from_this();
  runtime::Spawn(
      ex_,
      [self]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] =
              co_await self->listener_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto so = gprotocol::Socket::NewSocket(gprotocol::MakeTcpTransport(std::move(sock)));
          if (auto guid = gprotocol::GenerateUUID()) so->SetGuid(*guid);
          so->SetHeartbeatInterval({});
          so->SetReadTimeout({});
          std::weak_ptr<Peer> weak = self;
          auto conn = std::make_shared<Conn>();
          conn->so = so;
          conn->remote = so->GetConn().RemoteEndpoint();
          so->SetFilter(std::make_shared<Recorder>(weak, conn));
          so->SetFnNotify([weak](const gprotocol::SocketPtr& s, gprotocol::Message m) {
            if (auto p = weak.lock()) p->OnMessage(s, m);
          });
          so->SetNotify(std::make_shared<CloseNotify>([weak] {
            if (auto p = weak.lock()) {
              std::lock_guard lock(p->mu_);
              ++p->closed_;
              p->cv_.notify_all();
            }
          }));
          {
            // Registered before Start so that the first message finds its Conn. After the move
            // conns_ is the only strong owner, which the recorder's weak pointer depends on.
            std::lock_guard lock(self->mu_);
            self->conns_.push_back(std::move(conn));
            ++self->accepted_;
          }
          self->cv_.notify_all();
          so->Start();
        }
      },
      "platformsim accept");
}

void Peer::Handle(std::uint16_t id, Handler fn) {
  std::lock_guard lock(mu_);
  handlers_[id] = std::move(fn);
}

// The handler is copied under the lock but called without it, so it may call Send or Handle, which
// lock mu_ themselves. Waiters are woken first, so a test can see a message before its handler has
// finished.
void Peer::OnMessage(const gprotocol::SocketPtr& so, const gprotocol::Message& msg) {
  const std::uint16_t id = msg.GetMessageID();
  Handler fn;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_)
      if (c->so == so) ++c->messages;
    ++counts_[id];
    // Keep-alives are counted but not queued: WaitReceived sees them, WaitFor does not.
    if (id != gprotocol::MsgIDKeepAlive) inbox_[id].push_back(msg);
    if (auto it = handlers_.find(id); it != handlers_.end()) fn = it->second;
  }
  cv_.notify_all();
  if (fn) fn(so, msg);
}

// Two passes from newest to oldest. With #1 open and heard from and #2 open but silent, the first
// pass skips #2 and returns #1.
gprotocol::SocketPtr Peer::Newest() const {
  std::lock_guard lock(mu_);
  // An open one that spoke, else any open one, else the newest (a send on it fails).
  for (bool spoke : {true, false}) {
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
      if (!(*it)->so->IsClosed() && (!spoke || (*it)->messages > 0)) return (*it)->so;
  }
  return conns_.empty() ? nullptr : conns_.back()->so;
}

runtime::Status Peer::Send(gprotocol::Message msg) {
  auto so = Newest();
  if (!so) return runtime::Fail(name_ + ": no connection");
  return so->Send(std::move(msg));
}

runtime::Status Peer::SendTogether(std::vector<gprotocol::Message> msgs) {
  auto so = Newest();
  if (!so) return runtime::Fail(name_ + ": no connection");
  gprotocol::Bytes all;
  for (auto& m : msgs) {
    gprotocol::Bytes b = m.Encode();
    all.insert(all.end(), b.begin(), b.end());
  }
  return so->PostByte(std::move(all));
}

// The body is 14 bytes: ID at 0, type at 4, IP at 8 and the two-byte port at 12.
runtime::Status Peer::SendNotice(std::uint16_t msgID, const ServerInfo& s) {
  gprotocol::Bytes body(14);
  gprotocol::PutU32(body.data(), s.ID);
  gprotocol::PutU32(body.data() + 4, s.Type);
  gprotocol::PutU32(body.data() + 8, s.IP);
  gprotocol::PutU16(body.data() + 12, s.Port);
  gprotocol::Message m = gprotocol::NewMessage(msgID);
  m.SetBody(std::move(body));
  return Send(std::move(m));
}

runtime::Status Peer::SendLeave(std::uint32_t id, std::uint32_t type) {
  gprotocol::Bytes body(8);
  gprotocol::PutU32(body.data(), id);
  gprotocol::PutU32(body.data() + 4, type);
  gprotocol::Message m = gprotocol::NewMessage(0x7007);
  m.SetBody(std::move(body));
  return Send(std::move(m));
}

// The body is the command id, the text as 16-bit units with the low byte first, a zero unit, then
// needReply if given. "AB" with a needReply takes 2 + 4 + 2 + 2 = 10 bytes; without one the field
// is absent, not zero, and the body is 8.
gprotocol::Message Peer::NewCommand(std::uint16_t cmdID, std::u16string_view text,
                                    std::optional<std::uint16_t> needReply,
                                    const gprotocol::MsgBaseRoute& route) {
  gprotocol::Bytes body(2);
  gprotocol::PutU16(body.data(), cmdID);
  for (char16_t u : text) {
    body.push_back(static_cast<std::uint8_t>(u));
    body.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  body.push_back(0);
  body.push_back(0);
  if (needReply) {
    body.push_back(static_cast<std::uint8_t>(*needReply));
    body.push_back(static_cast<std::uint8_t>(*needReply >> 8));
  }
  gprotocol::Message m = gprotocol::NewMessage(0x5002);
  m.SetRoute(route);
  m.SetBody(std::move(body));
  return m;
}

// A request without a route section still gets a routed reply, built from a default route.
gprotocol::Message Peer::NewRouteReply(const gprotocol::Message& request, std::uint16_t id,
                                       gprotocol::Bytes body) {
  gprotocol::MsgBaseRoute route = request.GetRoute().value_or(gprotocol::MsgBaseRoute{});
  route.Swap();
  gprotocol::Message m = gprotocol::NewMessage(id);
  m.SetRoute(route);
  m.SetBody(std::move(body));
  return m;
}

// Takes the oldest queued message, so one that arrived before the call is returned at once and
// each is handed out a single time.
std::optional<gprotocol::Message> Peer::WaitFor(std::uint16_t id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !inbox_[id].empty(); })) return std::nullopt;
  gprotocol::Message m = std::move(inbox_[id].front());
  inbox_[id].pop_front();
  return m;
}

bool Peer::WaitConnections(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return accepted_ >= n; });
}

// Compares totals over all connections: with 3 accepted and 2 closed it goes on waiting, and with
// none accepted it cannot succeed yet.
bool Peer::WaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return accepted_ > 0 && closed_ >= accepted_; });
}

// Uses the running count, which WaitFor does not lower when it takes a message.
bool Peer::WaitReceived(std::uint16_t id, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return counts_[id] >= n; });
}

std::size_t Peer::Received(std::uint16_t id) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(id);
  return it == counts_.end() ? 0 : it->second;
}

// Sockets are copied out and closed without the lock, because the close callback locks mu_ and
// would deadlock if it ran inside Close.
void Peer::CloseLinks() {
  std::vector<gprotocol::SocketPtr> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) conns.push_back(c->so);
  }
  for (auto& so : conns) so->Close();
}

std::string Peer::Describe() const {
  std::lock_guard lock(mu_);
  std::string out =
      fmt::format("{} on port {}: {} accepted, {} closed", name_, port_, accepted_, closed_);
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    const Conn& c = *conns_[i];
    std::string head;
    for (unsigned char ch : c.head) {
      // The backslash is escaped too, so a literal one (shown as \x5c) can't be mistaken for the
      // start of an escaped byte.
      head += ch >= 0x20 && ch < 0x7F && ch != '\\' ? std::string(1, static_cast<char>(ch))
                                                    : fmt::format("\\x{:02x}", ch);
    }
    out += fmt::format("\n  #{} from {}{}: {} messages, {} reads, {} bytes buffered, first \"{}\"",
                       i + 1, c.remote, c.so->IsClosed() ? " (closed)" : "", c.messages, c.reads,
                       c.buffered, head);
  }
  return out;
}

// The acceptor is closed on its strand, where the accept loop uses it, so this returns possibly
// before the port is released. The executor must still be running for the close to happen, and the
// captured pointer keeps the peer alive until then.
void Peer::Stop() {
  asio::post(ex_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->listener_->acceptor.close(ec);
  });
  CloseLinks();
}

}  // namespace platformsim
