// Clients that send and never read: what the server holds for their unsent replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gprotocol/codec.h"
#include "gprotocol/header.h"
#include "gprotocol/message.h"
#include "tests/process/fixture.h"

namespace proctest {
namespace {

// Resident memory of a process in bytes (VmRSS), 0 when unknown.
std::size_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A non-blocking loopback client with small kernel buffers, so the server's own queue
// is what holds the replies.
int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::ioctl(fd, FIONBIO, &on);
  return fd;
}

struct Sender {
  int fd = -1;
  std::size_t sent = 0;  // bytes of the heartbeat stream
  bool failed = false;
};

// Writes what each client's socket takes until every stream is out or no socket has
// taken anything for `quiet` (the server stopped reading them).
void SendUntilStuck(std::vector<Sender>& senders, const std::string& stream, int quietMs) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Sender*> who;
    for (auto& s : senders) {
      if (s.failed || s.sent == stream.size()) continue;
      fds.push_back({s.fd, POLLOUT, 0});
      who.push_back(&s);
    }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), quietMs) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Sender& s = *who[i];
      for (;;) {
        ssize_t n = ::send(s.fd, stream.data() + s.sent, stream.size() - s.sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          s.sent += static_cast<std::size_t>(n);
          if (s.sent == stream.size()) break;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        s.failed = true;
        break;
      }
    }
  }
}

// Reads one client to the end of its replies while sending the rest of its stream: the
// number of heartbeat answers it got.
std::size_t DrainAnswers(Sender& s, const std::string& stream, std::size_t want) {
  gprotocol::DecodeState st;
  gprotocol::Bytes buf;
  std::size_t answers = 0;
  while (answers < want) {
    pollfd p{s.fd, static_cast<short>(POLLIN | (s.sent < stream.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(kWait.count())) <= 0) break;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(s.fd, stream.data() + s.sent, stream.size() - s.sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) s.sent += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      std::uint8_t tmp[65536];
      ssize_t n = ::recv(s.fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;  // the server closed it
      if (n < 0) continue;
      buf.insert(buf.end(), tmp, tmp + n);
      std::size_t pos = gprotocol::DecodeEach(st, buf, [&](gprotocol::Message m) {
        if (m.GetMessageID() == gprotocol::MsgIDKeepAlive) ++answers;
      });
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
    }
  }
  return answers;
}

// 200 clients send heartbeats and never read. Each reply waiting for them costs what
// it really holds, and a client whose replies are over the mark is not read from until
// they go out: the server's memory stays within a few tens of kilobytes a client
// (without either, over a megabyte each). A paused client is not closed as silent,
// however long it waits past the read time-out, and once it reads it gets every answer.
TEST(SendQueue, ClientsThatNeverReadPinLittleAndLoseNothing) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory aside (256 MB by default): keep the server's small so
  // its resident memory shows what it holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string opts = std::string(asan ? asan : "") + ":quarantine_size_mb=4";
  ::setenv("ASAN_OPTIONS", opts.c_str(), 1);
#endif
  Services services;
  RunDir dir(&services);
  // Silent clients closed after 3 s: the paused ones wait longer than that below, and a
  // client that reads has that long to take its answers after its last heartbeat.
  dir.cfg()["timeout"] = 3;
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();
  const std::uint16_t port = PortAfter(s.Output(), "listening TCP on: ");
  ASSERT_NE(port, 0);

  constexpr std::size_t kClients = 200, kBeats = 20000;
  auto beat = gprotocol::NewMessage(gprotocol::MsgIDKeepAlive);
  beat.SetBody(gprotocol::NewMsgHeart().ToBytes());
  const gprotocol::Bytes frame = beat.Encode();
  std::string stream;
  stream.reserve(frame.size() * kBeats);
  for (std::size_t i = 0; i < kBeats; ++i) stream.append(frame.begin(), frame.end());

  const std::size_t before = ResidentBytes(s.pid());
  ASSERT_GT(before, 0u);
  std::vector<Sender> senders(kClients);
  for (auto& c : senders) {
    c.fd = Connect(port);
    ASSERT_GE(c.fd, 0);
  }
  // The kernel takes most of the streams at once; the server then reads them at its pace.
  SendUntilStuck(senders, stream, 3000);
  for (const auto& c : senders) EXPECT_FALSE(c.failed) << "no client is closed while it sends";
  // Given the time to read everything it will (longer than the read time-out), the
  // server's memory must stay well under what 200 queues of unsent replies would take
  // (that shows within a second or two).
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kBound = std::size_t{96} << 20;  // red zones and shadow on top
#else
  constexpr std::size_t kBound = std::size_t{32} << 20;
#endif
  std::size_t grown = 0;
  const bool overgrown = PollUntil(
      [&] {
        const std::size_t now = ResidentBytes(s.pid());
        grown = now > before ? now - before : 0;
        return grown > kBound;
      },
      5s);
  EXPECT_FALSE(overgrown) << "resident memory grew by " << grown << " bytes for " << kClients
                          << " clients that never read";

  // A paused client that starts reading gets an answer to every heartbeat it sent.
  Sender& first = senders.front();
  EXPECT_EQ(DrainAnswers(first, stream, kBeats), kBeats) << s.Output().substr(0, 4000);
  EXPECT_EQ(first.sent, stream.size());
  for (auto& c : senders) ::close(c.fd);
}

}  // namespace
}  // namespace proctest
