/*
 * Opens a TCP or WebSocket connection to a server and exchanges framed messages over it in
 * coroutines. Conn::Open resolves and connects, then wraps the socket in one of two Conn
 * implementations. Both collect received bytes in a buffer, cut messages from it into a queue and
 * serve Receive from that queue before reading again. Conn::Call sends a request and reads until
 * one of two message ids arrives, while a timer may close the connection under it. Calls on one
 * connection share a single deadline, so they must follow one another, and timer handlers hold
 * shared state because they can run after their starter has gone.
 */
#include "tools/loginclient/conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <optional>

#include "gprotocol/codec.h"

namespace loginclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using runtime::Fail;
using Clock = std::chrono::steady_clock;

namespace {

// Completions return the error code as a tuple element instead of throwing, so the callers can
// turn it into a failed Status or Result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Cuts the whole frames of `buf` into `ready`, keeping the rest in `buf`.
runtime::Status CutFrames(gprotocol::DecodeState& st, gprotocol::Bytes& buf,
                          std::deque<gprotocol::Message>& ready) {
  try {
    std::size_t used = gprotocol::DecodeEach(
        st, buf, [&](gprotocol::Message m) { ready.push_back(std::move(m)); });
    // Skipped when DecodeEach throws, so `buf` then keeps its old content; both Receive methods
    // report that case as a failure.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
  } catch (const gprotocol::ProtocolError& e) {
    return Fail(std::string("bad frame from the server: ") + e.what());
  }
  return runtime::Ok();
}

class TcpConn final : public Conn {
 public:
  explicit TcpConn(tcp::socket s) : sock_(std::move(s)) {
    error_code ec;
    // The error is ignored because the option only affects latency; the connection works without
    // it.
    sock_.set_option(tcp::no_delay(true), ec);
  }

  // `out` is taken by value so that it lives in the coroutine frame until the write completes;
  // asio::buffer only refers to it.
  asio::awaitable<runtime::Status> SendBytes(gprotocol::Bytes out) override {
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(out), kTuple);
    if (ec) co_return Fail("write: " + ec.message());
    co_return runtime::Ok();
  }

  // Loops because a read may end in the middle of a frame or bring several. If one read brings two
  // and a half frames, this call returns the first message, the next call returns the second
  // without reading, and the half waits in buf_.
  asio::awaitable<runtime::Result<gprotocol::Message>> Receive() override {
    for (;;) {
      if (!ready_.empty()) {
        gprotocol::Message m = std::move(ready_.front());
        ready_.pop_front();
        co_return m;
      }
      std::array<std::uint8_t, 4096> chunk;
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return Fail("read: " + ec.message());
      buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (auto st = CutFrames(state_, buf_, ready_); !st) co_return Fail(st.error());
    }
  }

  // Closing makes a pending read or write complete with an error, which is how the timer ends a
  // Call. Closing again does no harm.
  void Close() override {
    error_code ec;
    sock_.close(ec);
  }

 private:
  tcp::socket sock_;
  gprotocol::DecodeState state_;
  gprotocol::Bytes buf_;
  std::deque<gprotocol::Message> ready_;
};

class WsConn final : public Conn {
 public:
  WsConn(beast::websocket::stream<beast::tcp_stream> ws, bool text)
      : ws_(std::move(ws)), text_(text) {
    // Turns off the stream's own time-out, so that an idle connection is not cut; time limits come
    // from Conn::Call.
    beast::get_lowest_layer(ws_).expires_never();
    // 4 << 20 is 4,194,304 bytes; a larger incoming message makes the read fail.
    ws_.read_message_max(4 << 20);
    ws_.text(text_);
  }

  asio::awaitable<runtime::Status> SendBytes(gprotocol::Bytes out) override {
    error_code ec;
    if (text_) {
      // Kept in a named local because the write refers to its characters until it completes.
      std::string b64 = gprotocol::EncodeBase64(out);
      std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(b64), kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(out), kTuple);
    }
    if (ec) co_return Fail("write: " + ec.message());
    co_return runtime::Ok();
  }

  asio::awaitable<runtime::Result<gprotocol::Message>> Receive() override {
    for (;;) {
      if (!ready_.empty()) {
        gprotocol::Message m = std::move(ready_.front());
        ready_.pop_front();
        co_return m;
      }
      beast::flat_buffer in;
      auto [ec, n] = co_await ws_.async_read(in, kTuple);
      if (ec) co_return Fail("read: " + ec.message());
      auto data = in.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      // The server's frames are binary; one message may hold several frames.
      buf_.insert(buf_.end(), p, p + data.size());
      if (auto st = CutFrames(state_, buf_, ready_); !st) co_return Fail(st.error());
    }
  }

  // Closes the socket directly, without a WebSocket close handshake, so it needs no coroutine and
  // can run from the timer's handler.
  void Close() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  beast::websocket::stream<beast::tcp_stream> ws_;
  bool text_;
  gprotocol::DecodeState state_;
  gprotocol::Bytes buf_;
  std::deque<gprotocol::Message> ready_;
};

// `sock` belongs to the caller, whose timer can close it and so abort a connect under way; it must
// outlive this coroutine.
asio::awaitable<runtime::Result<std::unique_ptr<Conn>>> OpenNow(asio::any_io_executor ex, Target t,
                                                                tcp::socket& sock) {
  tcp::resolver resolver(ex);
  auto [rec, eps] = co_await resolver.async_resolve(t.host, std::to_string(t.port), kTuple);
  if (rec) co_return Fail(fmt::format("resolve {}: {}", t.host, rec.message()));
  auto [cec, ep] = co_await asio::async_connect(sock, eps, kTuple);
  if (cec) co_return Fail(fmt::format("connect {}:{}: {}", t.host, t.port, cec.message()));
  if (t.kind == Target::Kind::Tcp) co_return std::make_unique<TcpConn>(std::move(sock));

  beast::websocket::stream<beast::tcp_stream> ws(beast::tcp_stream(std::move(sock)));
  const std::uint8_t dataType = t.dataType;
  // Has to be set before the handshake, since the decorator edits the upgrade request. A data type
  // of 0 sends no header.
  ws.set_option(
      beast::websocket::stream_base::decorator([dataType](beast::websocket::request_type& req) {
        if (dataType != 0) req.set("datatype", std::to_string(dataType));
      }));
  std::string hostHeader = fmt::format("{}:{}", t.host, t.port);
  auto [hec] = co_await ws.async_handshake(hostHeader, t.path, kTuple);
  if (hec) co_return Fail("websocket handshake: " + hec.message());
  co_return std::make_unique<WsConn>(std::move(ws), dataType == gprotocol::WBDT_BASE64);
}

}  // namespace

asio::awaitable<runtime::Status> Conn::Send(gprotocol::Message msg) {
  gprotocol::Bytes out = msg.Encode();
  co_return co_await SendBytes(std::move(out));
}

std::string Target::String() const {
  if (kind == Kind::Tcp) return fmt::format("tcp {}:{}", host, port);
  return fmt::format("ws {}:{}{}{}", host, port, path,
                     dataType ? fmt::format(" (datatype {})", dataType) : "");
}

asio::awaitable<runtime::Result<std::unique_ptr<Conn>>> Conn::Open(
    asio::any_io_executor ex, Target target, std::chrono::milliseconds limit) {
  // Shared with the timer's handler, which may still be queued when this returns.
  struct Pending {
    explicit Pending(asio::any_io_executor ex) : sock(ex) {}
    tcp::socket sock;
    bool done = false, expired = false;
  };
  auto p = std::make_shared<Pending>(ex);
  asio::steady_timer timer(ex, limit);
  timer.async_wait([p](error_code ec) {
    // `ec` is set when the wait was cancelled. `done` covers a timer that had already expired,
    // whose queued handler cancel() cannot recall.
    if (ec || p->done) return;
    p->expired = true;
    error_code ignored;
    p->sock.close(ignored);
  });
  auto conn = co_await OpenNow(ex, std::move(target), p->sock);
  p->done = true;
  timer.cancel();
  // Closing the socket surfaces as an ordinary connect error, so it is renamed here. A connection
  // that was made is returned even if the timer has expired.
  if (p->expired && !conn) co_return Fail("connect: time-out");
  co_return conn;
}

// The limit of the call under way: `deadline` is its end (max: no call). The timer fires
// at the deadline it was armed for and is armed again only while a call runs.
struct Conn::Watch {
  Conn* conn = nullptr;  // cleared when the connection goes
  std::optional<asio::steady_timer> timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool armed = false, expired = false;

  // The handler's copy of `w` keeps the Watch and its timer alive until it has run, even if the
  // connection is destroyed first.
  static void Arm(const std::shared_ptr<Watch>& w, Clock::time_point at) {
    w->armed = true;
    w->timer->expires_at(at);
    w->timer->async_wait([w](error_code ec) {
      w->armed = false;
      if (ec || w->conn == nullptr || w->deadline == Clock::time_point::max()) return;
      // The deadline has moved since the timer was armed. If a call with a 5 s limit ends early
      // and another starts at 2 s, the handler wakes at 5 s, sees a deadline of 7 s and arms again
      // for that.
      if (Clock::now() < w->deadline) {
        Arm(w, w->deadline);
        return;
      }
      // Lets Call tell a time-out from a read or write error the peer caused.
      w->expired = true;
      w->conn->Close();
    });
  }
};

Conn::Conn() : watch_(std::make_shared<Watch>()) { watch_->conn = this; }

Conn::~Conn() {
  // Cleared before the cancel because a handler already queued still runs; it finds null and
  // leaves the destroyed object alone.
  watch_->conn = nullptr;
  if (watch_->timer) watch_->timer->cancel();
}

asio::awaitable<runtime::Result<gprotocol::Message>> Conn::Call(gprotocol::Message request,
                                                                std::uint16_t reply,
                                                                std::uint16_t other,
                                                                std::chrono::milliseconds limit) {
  gprotocol::Bytes wire = request.Encode();
  co_return co_await Call(std::move(wire), reply, other, limit);
}

asio::awaitable<runtime::Result<gprotocol::Message>> Conn::Call(gprotocol::Bytes wire,
                                                                std::uint16_t reply,
                                                                std::uint16_t other,
                                                                std::chrono::milliseconds limit) {
  Watch& w = *watch_;
  // Made on the first call, because the constructor has no executor to give it.
  if (!w.timer) w.timer.emplace(co_await asio::this_coro::executor);
  // Set before sending, so one limit spans the write and all the reads that follow, however many
  // other messages arrive.
  w.deadline = Clock::now() + limit;
  w.expired = false;
  // A timer still armed by an earlier call is left as it is, since its handler reads the new
  // deadline when it wakes.
  if (!w.armed) Watch::Arm(watch_, w.deadline);
  runtime::Result<gprotocol::Message> out = Fail("no reply");
  if (auto st = co_await SendBytes(std::move(wire)); !st) {
    out = Fail(st.error());
  } else {
    for (;;) {
      auto m = co_await Receive();
      if (!m) {
        out = Fail(m.error());
        break;
      }
      // Messages with other ids are dropped, so a caller cannot get them from a later Receive.
      if (m->GetMessageID() == reply || m->GetMessageID() == other) {
        out = std::move(m);
        break;
      }
    }
  }
  // Tells a timer that is still armed that no call is running, so it does not close an idle
  // connection.
  w.deadline = Clock::time_point::max();
  // A reply that arrived wins over the expiry; otherwise the error caused by the close is replaced
  // with the time-out.
  if (w.expired && !out) co_return Fail(fmt::format("no reply within {} ms", limit.count()));
  co_return out;
}

}  // namespace loginclient
