/*
 * Wraps a Beast WebSocket stream as a shared connection whose reads and writes are coroutines that
 * return error codes instead of throwing. AcceptWebSocket sets the options, completes the
 * handshake and only then hands out the connection. Beast allows one read and one write at a time,
 * so callers must not overlap two of a kind.
 */
#include "internal/server/websocket.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/server/websocket_impl.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// `closed` is atomic because Close may run on another thread than Write and IsClosed.
struct WebSocketConn::Impl {
  explicit Impl(beast::tcp_stream s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::string remoteAddr;
  std::atomic<bool> closed{false};
};

WebSocketConn::WebSocketConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConn::~WebSocketConn() = default;

asio::any_io_executor WebSocketConn::GetExecutor() const { return impl_->ws.get_executor(); }

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> WebSocketConn::ReadSome(
    std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await impl_->ws.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

// Appends to `out` without clearing it. On an error `out` is unchanged and a partly received
// message is dropped.
asio::awaitable<boost::system::error_code> WebSocketConn::ReadMessage(
    std::vector<std::uint8_t>& out) {
  beast::flat_buffer in;
  auto [ec, n] = co_await impl_->ws.async_read(in, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  auto data = in.cdata();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  out.insert(out.end(), p, p + data.size());
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> WebSocketConn::Write(
    std::span<const std::uint8_t> data) {
  // Close sets the flag before the socket is really closed, so a write begun in between fails
  // here. The bytes are not copied and must live until the write ends.
  if (impl_->closed.load()) co_return asio::error::make_error_code(asio::error::not_connected);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data.data(), data.size()),
                                                asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void WebSocketConn::Close() {
  // The first call alone posts the close. It runs on the stream's executor, and `self` keeps the
  // connection alive until then.
  if (impl_->closed.exchange(true)) return;
  asio::post(impl_->ws.get_executor(),
             [self = shared_from_this()] { beast::get_lowest_layer(self->impl_->ws).close(); });
}

// Tells of a local Close only; a peer's disconnect shows up as a read or write error.
bool WebSocketConn::IsClosed() const { return impl_->closed.load(); }

const std::string& WebSocketConn::RemoteAddr() const { return impl_->remoteAddr; }

namespace detail {

asio::awaitable<std::pair<boost::system::error_code, std::shared_ptr<WebSocketConn>>>
AcceptWebSocket(beast::tcp_stream stream, const beast::http::request<beast::http::string_body>& req,
                std::string remoteAddr, std::size_t readMessageMax) {
  // Turns off the TCP stream's timer, which would otherwise compete with the WebSocket timeouts
  // below.
  stream.expires_never();
  auto impl = std::make_unique<WebSocketConn::Impl>(std::move(stream));
  impl->remoteAddr = std::move(remoteAddr);
  // The packet protocol has its own read deadline; only the handshake is timed here.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  impl->ws.set_option(t);
  impl->ws.read_message_max(readMessageMax);
  impl->ws.binary(true);
  // Sends each message as one frame.
  impl->ws.auto_fragment(false);
  // The upgrade request was already read by the caller and must live until this completes.
  auto [ec] = co_await impl->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    beast::get_lowest_layer(impl->ws).close();
    co_return std::pair{ec, std::shared_ptr<WebSocketConn>()};
  }
  co_return std::pair{ec, std::make_shared<WebSocketConn>(std::move(impl))};
}

}  // namespace detail
}  // namespace server
