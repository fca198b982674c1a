/*
 * Moves bytes between a connected TCP socket and its caller through coroutines that hand back
 * error codes. The peer's address text is taken once, in the constructor, so it can still be asked
 * for after the socket is closed. Reads append to the caller's buffer by one of two paths, chosen
 * by the read size in force; writes go out as one gathered operation.
 */
#include "gprotocol/tcp_transport.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "gprotocol/header.h"

namespace gprotocol {

namespace asio = boost::asio;
using boost::system::error_code;

std::string AddressText(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

namespace {

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    // When the peer can no longer be asked, both texts stay empty.
    if (!ec) {
      address_ = AddressText(ep.address());
      endpoint_ = ep.address().is_v6() && address_.find(':') != std::string::npos
                      ? fmt::format("[{}]:{}", address_, ep.port())
                      : fmt::format("{}:{}", address_, ep.port());
    }
  }

  asio::any_io_executor GetExecutor() override { return sock_.get_executor(); }

  // Zero brings back the default, so a read never gets an empty buffer.
  void SetReadSize(std::size_t most) override { readSize_ = most > 0 ? most : ReadBufSize; }

  asio::awaitable<error_code> Read(Bytes& buf) override {
    if (readSize_ > ReadBufSize) {
      // A large read lands in a buffer kept for it and only what came is appended:
      // growing `buf` by the whole read size would clear that much on every read.
      if (scratch_.size() < readSize_) scratch_.resize(readSize_);
      // Bounded by readSize_, not by the size of scratch_, which keeps its largest size after the
      // limit is lowered.
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(scratch_.data(), readSize_),
                                                    asio::as_tuple(asio::use_awaitable));
      buf.insert(buf.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return n > 0 ? error_code{} : ec;
    }
    std::size_t old = buf.size();
    buf.resize(old + readSize_);
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data() + old, readSize_),
                                                  asio::as_tuple(asio::use_awaitable));
    // Cuts off the part the read did not fill; with n = 0 the buffer is back at its old length.
    buf.resize(old + n);
    co_return n > 0 ? error_code{} : ec;
  }

  asio::awaitable<error_code> Write(std::span<const Bytes> bufs) override {
    // These entries only point at the caller's bytes, which must stay in place until the write
    // completes.
    std::vector<asio::const_buffer> seq;
    seq.reserve(bufs.size());
    for (const auto& b : bufs) seq.emplace_back(b.data(), b.size());
    auto [ec, n] = co_await asio::async_write(sock_, seq, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  void Close() override {
    error_code ec;
    // Errors are dropped: the peer may already be gone, and the socket is closed either way.
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  std::string RemoteAddress() const override { return address_; }
  std::string RemoteEndpoint() const override { return endpoint_; }
  bool IsWebsocket() const override { return false; }

 private:
  asio::ip::tcp::socket sock_;
  std::size_t readSize_ = ReadBufSize;
  Bytes scratch_;  // for reads above ReadBufSize (links)
  std::string address_;
  std::string endpoint_;
};

}  // namespace

std::unique_ptr<Transport> MakeTcpTransport(asio::ip::tcp::socket sock) {
  return std::make_unique<TcpTransport>(std::move(sock));
}

}  // namespace gprotocol
