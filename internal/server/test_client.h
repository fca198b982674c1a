// Test helpers: blocking loopback clients (HTTP, raw TCP, WebSocket) whose every step has a
// safety limit, so a broken server fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Bounds both the stream's own timer and the blocking wait in Wait.
inline constexpr auto kSafety = std::chrono::seconds(15);

// Blocks the test thread for one step and throws when it hangs. With use_future, a failed
// operation also throws here, as the error is rethrown by f.get(). The future is used up by a
// successful call.
template <class T>
T Wait(std::future<T>& f) {
  if (f.wait_for(kSafety) != std::future_status::ready) throw std::runtime_error("test step hung");
  return f.get();
}

// An io_context run by one thread for the client side of a test.
class ClientLoop {
 public:
  ClientLoop() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  // stop() makes run() return even with operations pending, and join() must finish before the
  // members go. Clients have to be destroyed before their loop: their destructors wait for a task
  // that this thread must run.
  ~ClientLoop() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  // Declaration order matters: the thread starts last, when the context and its work guard exist.
  // The guard keeps run() from returning while no operation is pending.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Operations start on the test thread and complete on the loop's thread. The test thread blocks in
// between, so the two do not use the stream and buffer at once.
class RawClient {
 public:
  RawClient(ClientLoop& loop, std::uint16_t port) : stream_(loop.ioc()) {
    stream_.expires_after(kSafety);
    auto f = stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                   asio::use_future);
    Wait(f);
  }
  ~RawClient() { Close(); }
  // Closes on the loop's thread, as the stream is not thread-safe, and waits so that `this` stays
  // valid for the task. The destructor may repeat an explicit Close, which does no harm.
  void Close() {
    auto f = asio::post(stream_.get_executor(), asio::use_future([this] { stream_.close(); }));
    f.wait();
  }
  void Write(const std::string& data) {
    stream_.expires_after(kSafety);
    // The buffer only refers to the caller's string, which stays valid because Wait blocks until
    // the write ends.
    auto f = asio::async_write(stream_, asio::buffer(data), asio::use_future);
    Wait(f);
  }
  // One response; none when the connection ended first.
  std::optional<http::response<http::string_body>> Read() {
    // The handler shares ownership of the response and the promise, so both survive if Wait throws
    // while the read is still pending.
    auto res = std::make_shared<http::response<http::string_body>>();
    stream_.expires_after(kSafety);
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    http::async_read(stream_, buf_, *res, [res, done](boost::system::error_code ec, std::size_t) {
      done->set_value(ec);
    });
    auto ec = Wait(f);
    // A timeout throws, so a hanging server is not mistaken for an ended connection. Other errors,
    // a malformed response included, give none.
    if (ec == beast::error::timeout) throw std::runtime_error("read hung");
    if (ec) return std::nullopt;
    return std::move(*res);
  }
  // Raw bytes up to and including the first blank line.
  std::string ReadHead() {
    for (;;) {
      std::string all = beast::buffers_to_string(buf_.data());
      // For "HTTP/1.1 200 OK", a blank line and "abc", the match is at 15: 19 bytes are returned
      // and consumed, and "abc" stays for the next read.
      if (auto end = all.find("\r\n\r\n"); end != std::string::npos) {
        buf_.consume(end + 4);
        return all.substr(0, end + 4);
      }
      if (!ReadMore()) return "error";
    }
  }
  // What arrives next (buffered bytes first); "" when the connection ended.
  std::string ReadSome() {
    // One network read brings at most 64 bytes, so longer data may need several calls.
    if (buf_.size() == 0 && !ReadMore()) return {};
    std::string out = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return out;
  }
  // True when the server closed the connection (end of stream or reset) with nothing more.
  bool ClosedByServer() {
    // Unread bytes mean the server sent something more, so the answer is false without touching
    // the network. A connection that stays open and silent makes ReadMore throw.
    if (buf_.size() > 0) return false;
    return !ReadMore() && buf_.size() == 0;
  }

 private:
  // Appends what arrives to buf_; false when the connection ended.
  bool ReadMore() {
    stream_.expires_after(kSafety);
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    stream_.async_read_some(buf_.prepare(64),
                            [this, done](boost::system::error_code ec, std::size_t n) {
                              // The commit must precede set_value, because the test thread looks
                              // at buf_ as soon as the future is ready.
                              buf_.commit(n);
                              done->set_value(ec);
                            });
    auto ec = Wait(f);
    if (ec == beast::error::timeout) throw std::runtime_error("server kept the connection");
    return !ec;
  }

  beast::tcp_stream stream_;
  // Carries bytes received beyond one response or head over to the next read call.
  beast::flat_buffer buf_;
};

class WsClient {
 public:
  WsClient(ClientLoop& loop, std::uint16_t port) : ws_(loop.ioc()) {
    auto& s = beast::get_lowest_layer(ws_);
    // This one limit covers the connect and the handshake together; Handshake lifts it on success.
    s.expires_after(kSafety);
    auto f =
        s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_future);
    Wait(f);
  }
  ~WsClient() {
    // Drops the TCP connection without a WebSocket close frame, on the loop's thread, which must
    // still be running.
    auto f = asio::post(ws_.get_executor(),
                        asio::use_future([this] { beast::get_lowest_layer(ws_).close(); }));
    f.wait();
  }
  // Handshake with extra request headers; the error when refused.
  boost::system::error_code Handshake(
      const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Must be set before the handshake starts, as it edits the upgrade request. set() replaces a
    // header of the same name.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    ws_.async_handshake("127.0.0.1", path,
                        [done](boost::system::error_code ec) { done->set_value(ec); });
    auto ec = Wait(f);
    if (!ec) {
      // Without this the limit from the constructor would go on to cut later reads and writes.
      // From here on, Wait limits the steps.
      beast::get_lowest_layer(ws_).expires_never();
      ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      ws_.binary(true);
    }
    return ec;
  }
  void Send(const std::string& data, bool text = false) {
    // The option stays on the stream, so it is set anew for each message: false sends binary.
    ws_.text(text);
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    // The handler owns this copy, so the bytes outlive a Wait that gives up.
    auto copy = std::make_shared<std::string>(data);
    ws_.async_write(asio::buffer(*copy), [copy, done](boost::system::error_code ec, std::size_t) {
      done->set_value(ec);
    });
    if (auto ec = Wait(f)) throw std::runtime_error("ws write: " + ec.message());
  }
  // One message (payload, was binary); none when the connection ended.
  std::optional<std::pair<std::string, bool>> Receive() {
    auto b = std::make_shared<beast::flat_buffer>();
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = done->get_future();
    ws_.async_read(*b,
                   [b, done](boost::system::error_code ec, std::size_t) { done->set_value(ec); });
    if (Wait(f)) return std::nullopt;
    return std::pair{beast::buffers_to_string(b->data()), ws_.got_binary()};
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
};

}  // namespace server::testing
