// The floor of the login benchmark: a bare server that answers every frame with the same
// prepared check-version answer (message 1, result 0, 25 bytes on the wire, as the login
// server's), cutting frames by their length field and nothing more. One io_context run by
// N threads, one coroutine per connection.
//   echo_server [--threads N]
// Prints "echo <port>" once listening on a free loopback port; SIGINT or SIGTERM stops it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gprotocol/header.h"
#include "gprotocol/message.h"
#include "gprotocol/uuid.h"
#include "internal/const/const.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

gprotocol::Bytes Answer() {
  gprotocol::Bytes body(17, 0);  // result 0, then the connection GUID
  if (auto id = gprotocol::GenerateUUID()) std::copy(id->bytes.begin(), id->bytes.end(), body.begin() + 1);
  auto m = gprotocol::NewMessage(consts::MsgIDLoginCheckVersionReply);
  m.SetBody(std::move(body));
  return m.Encode();
}

// Reads what arrives, answers every whole frame in it with one write, keeps the rest.
asio::awaitable<void> Serve(tcp::socket sock, const gprotocol::Bytes& answer) {
  sock.set_option(tcp::no_delay(true));
  std::vector<std::uint8_t> in(1 << 16);
  std::vector<std::uint8_t> out;
  std::size_t have = 0;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(in.data() + have, in.size() - have),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    have += n;
    std::size_t at = 0;
    out.clear();
    while (have - at >= gprotocol::HLMsg) {
      const std::size_t len = in[at] | (std::size_t{in[at + 1]} << 8);
      if (len < gprotocol::HLMsg) co_return;
      if (have - at < len) break;
      at += len;
      out.insert(out.end(), answer.begin(), answer.end());
    }
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(at),
              in.begin() + static_cast<std::ptrdiff_t>(have), in.begin());
    have -= at;
    if (out.empty()) continue;
    std::tie(ec, n) = co_await asio::async_write(sock, asio::buffer(out),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acc, const gprotocol::Bytes& answer) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(acc.get_executor(), Serve(std::move(sock), answer), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 8;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: echo_server [--threads N]\n");
      return 2;
    }
  }
  if (threads == 0) threads = 1;
  const gprotocol::Bytes answer = Answer();
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.listen(asio::socket_base::max_listen_connections);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, Accept(acc, answer), asio::detached);
  std::printf("echo %u\n", acc.local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
