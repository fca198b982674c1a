/*
 * Carries whole binary messages over an established WebSocket stream, using the same coroutine
 * interface as the plain TCP carrier. Each read collects one message in an internal buffer,
 * appends its payload to the caller's and empties the internal one again. The peer's address text
 * is saved at construction and outlives the connection.
 */
#include "gprotocol/ws_transport.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "gprotocol/tcp_transport.h"

namespace gprotocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

class WsTransport final : public Transport {
 public:
  explicit WsTransport(WsStream ws) : ws_(std::move(ws)) {
    ws_.binary(true);
    // A longer message makes the read fail instead of growing the buffer further.
    ws_.read_message_max(kMaxWsMessage);
    // Deadlines are the Socket's watchdogs; the stream's own would end it on idle.
    beast::get_lowest_layer(ws_).expires_never();
    error_code ec;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) {
      address_ = AddressText(ep.address());
      // An IPv4-mapped peer has already become plain IPv4 text here, so a colon means real IPv6
      // and calls for brackets.
      endpoint_ = address_.find(':') != std::string::npos
                      ? fmt::format("[{}]:{}", address_, ep.port())
                      : fmt::format("{}:{}", address_, ep.port());
    }
  }

  asio::any_io_executor GetExecutor() override { return ws_.get_executor(); }

  asio::awaitable<error_code> Read(Bytes& buf) override {
    auto [ec, n] = co_await ws_.async_read(in_, asio::as_tuple(asio::use_awaitable));
    // The caller's buffer is left untouched on failure, even if part of a message had arrived.
    if (ec) co_return ec;
    // A flat_buffer keeps its content in one contiguous block, so a single pointer and length
    // cover the message.
    auto data = in_.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    buf.insert(buf.end(), p, p + data.size());
    // Without this the next read would add to the old payload and deliver it a second time.
    in_.consume(in_.size());
    co_return error_code{};
  }

  asio::awaitable<error_code> Write(std::span<const Bytes> bufs) override {
    // One message at a time, as the stream allows no overlapping writes. On an error the earlier
    // buffers have been sent and the later ones are not tried.
    for (const auto& b : bufs) {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(b.data(), b.size()),
                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  void Close() override {
    error_code ec;
    // Works on the TCP socket directly: no closing handshake is sent, so nothing waits for the
    // peer.
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  std::string RemoteAddress() const override { return address_; }
  std::string RemoteEndpoint() const override { return endpoint_; }
  bool IsWebsocket() const override { return true; }

 private:
  WsStream ws_;
  beast::flat_buffer in_;
  std::string address_;
  std::string endpoint_;
};

}  // namespace

std::unique_ptr<Transport> MakeWsTransport(WsStream ws) {
  return std::make_unique<WsTransport>(std::move(ws));
}

}  // namespace gprotocol
