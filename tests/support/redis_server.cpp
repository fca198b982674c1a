/*
 * Runs redis-server as a child process and talks to it through a small blocking RESP client. The
 * constructor finds the binary and calls Launch, which picks a port, spawns the child, and waits
 * for the ready line in its log and then for a PING reply, both under one deadline. The PING, the
 * SHUTDOWN in the destructor and Command all go through RedisCommand. That opens a new connection
 * per call, so session state such as a selected database or an open MULTI does not carry over to
 * the next command.
 */
#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

namespace testsupport {

namespace {

// The line redis-server logs once its listening sockets are open.
constexpr std::string_view kRedisReady = "Ready to accept connections";

// Closes the socket on every return path of RedisCommand; a negative descriptor from a failed
// socket call is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Lengths count bytes, so arguments may hold spaces, line breaks or null bytes. {"GET", "k"}
// becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
std::string Encode(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// Reads one whole RESP reply from `fd`, buffering in `buf`, and returns its raw text.
class RespReader {
 public:
  explicit RespReader(int fd) : fd_(fd) {}

  runtime::Result<std::string> Reply() {
    std::size_t pos = 0;
    auto end = Skip(pos);
    if (!end) return runtime::Fail(end.error());
    std::string reply = buf_.substr(0, *end);
    // Only this reply is removed. One recv may bring the AUTH reply and the command's reply
    // together, and the second must stay for the next call.
    buf_.erase(0, *end);
    return reply;
  }

 private:
  // Makes sure buf_ holds at least `n` bytes.
  runtime::Status Need(std::size_t n) {
    while (buf_.size() < n) {
      char chunk[4096];
      ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
      if (r == 0) return runtime::Fail("connection closed by redis");
      if (r < 0) {
        if (errno == EINTR) continue;
        // An expired receive timeout also ends here, since recv then fails with EAGAIN.
        return runtime::Fail(std::string("read from redis: ") + std::strerror(errno));
      }
      buf_.append(chunk, static_cast<std::size_t>(r));
    }
    return runtime::Ok();
  }

  // Returns the offset of the "\r". Each search starts again at `pos`, so a "\r\n" split between
  // two reads is still found; asking for one byte more than is buffered forces another read.
  runtime::Result<std::size_t> Line(std::size_t pos) {
    while (true) {
      auto crlf = buf_.find("\r\n", pos);
      if (crlf != std::string::npos) return crlf;
      if (auto s = Need(buf_.size() + 1); !s) return runtime::Fail(s.error());
    }
  }

  // Returns the offset just past the reply starting at `pos`.
  runtime::Result<std::size_t> Skip(std::size_t pos) {
    // Positions are offsets, not pointers, because Need may reallocate buf_. For
    // "$6\r\nfrom-a\r\n" at 0, eol is 2, next is 4 and the result is 4 + 6 + 2 = 12.
    auto eol = Line(pos);
    if (!eol) return eol;
    char kind = buf_[pos];
    std::string head = buf_.substr(pos + 1, *eol - pos - 1);
    std::size_t next = *eol + 2;
    switch (kind) {
      case '+':
      case '-':
      case ':':
        return next;
      case '$': {
        long long n = std::stoll(head);
        // A null bulk string, "$-1\r\n", has no body and no second line end.
        if (n < 0) return next;
        if (auto s = Need(next + static_cast<std::size_t>(n) + 2); !s)
          return runtime::Fail(s.error());
        return next + static_cast<std::size_t>(n) + 2;
      }
      case '*': {
        long long n = std::stoll(head);
        // Elements may be arrays themselves, hence the recursion; each starts where the last one
        // ended. "*0" and the null array "*-1" skip the loop and end after their header line.
        for (long long i = 0; i < n; ++i) {
          auto e = Skip(next);
          if (!e) return e;
          next = *e;
        }
        return next;
      }
      default:
        // Redis speaks RESP2 until a client sends HELLO, so the added RESP3 types are not parsed
        // and end here.
        return runtime::Fail("unexpected RESP reply: " + buf_.substr(pos, *eol - pos));
    }
  }

  int fd_;
  std::string buf_;
};

}  // namespace

runtime::Result<std::string> RedisCommand(const std::string& host, uint16_t port,
                                          const std::string& password,
                                          const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return runtime::Fail(std::string("socket: ") + std::strerror(errno));
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. The limit holds for each socket call, not the whole
  // exchange, and a zero timeout means no limit. It is set before connect because on Linux
  // SO_SNDTIMEO bounds that as well.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return runtime::Fail("not an IPv4 address: " + host);
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return runtime::Fail("connect to redis " + host + ":" + std::to_string(port) + ": " +
                         std::strerror(errno));
  }
  std::string out;
  // AUTH and the command are sent together without waiting in between, so two replies come back,
  // in this order.
  if (!password.empty()) out += Encode({"AUTH", password});
  out += Encode(args);
  for (std::size_t sent = 0; sent < out.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test process. send may also take only part of the data, hence the loop.
    ssize_t w = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(std::string("write to redis: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(w);
  }
  RespReader reader(fd.get());
  if (!password.empty()) {
    auto auth = reader.Reply();
    if (!auth) return auth;
    // A refused login is an error of the call, while an error reply to the command itself is
    // returned as an ordinary value such as "-ERR ...".
    if (*auth != "+OK\r\n") return runtime::Fail("redis AUTH refused: " + *auth);
  }
  return reader.Reply();
}

RedisServer::RedisServer(RedisOptions options) : options_(std::move(options)) {
  logPath_ = dir_.File("redis.log");
  auto binary = FindBinary("redis-server", options_.binary);
  if (!binary) throw FixtureError(binary.error().message());
  // A port taken between FreePort and the server's bind is retried with another one.
  runtime::Status started = runtime::Fail("redis-server did not start");
  for (int attempt = 0; attempt < 5; ++attempt) {
    started = Launch(*binary);
    // Another attempt only makes sense when the port was chosen here and proved taken. A port
    // fixed by the caller, or any other failure, ends the loop at once. The searched text comes
    // from the log tail that Launch puts in its error.
    if (started || options_.port != 0 ||
        started.error().message().find("Address already in use") == std::string::npos) {
      break;
    }
  }
  // When a constructor throws, ~RedisServer does not run, but the members are still destroyed in
  // reverse order: process_ stops its child before dir_ goes.
  if (!started) throw FixtureError(started.error().message());
}

runtime::Result<std::unique_ptr<RedisServer>> RedisServer::Start(RedisOptions options) {
  try {
    // Catches std::exception rather than just FixtureError, so other standard exceptions thrown
    // during construction also become a failed Result.
    return std::make_unique<RedisServer>(std::move(options));
  } catch (const std::exception& e) {
    return runtime::Fail(e.what());
  }
}

runtime::Status RedisServer::Launch(const std::string& binary) {
  // With no fixed port, each attempt asks for a fresh one.
  port_ = options_.port != 0 ? options_.port : FreePort();
  // The server must not daemonize: its first process would exit, which Running would take for an
  // early end, and the real server would escape Stop.
  std::vector<std::string> args = {"--port",       std::to_string(port_),
                                   "--bind",       host_,
                                   "--dir",        dir_.path().string(),
                                   "--save",       "",
                                   "--appendonly", "no",
                                   "--daemonize",  "no",
                                   "--logfile",    ""};
  if (!options_.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options_.password);
  }
  // Must be read before the spawn. Attempts append to the same log, and only a ready line written
  // by this child may count.
  const std::uintmax_t logFrom = LogSize(logPath_);
  auto child = ChildProcess::Spawn(binary, args, logPath_);
  if (!child) return runtime::Fail(child.error());
  // On a retry this also destroys the previous attempt's ChildProcess, which stops it if needed.
  process_ = std::move(*child);

  auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
  std::string last = "not listening yet";
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked on each pass, so a server that dies is reported within milliseconds instead of after
    // the full start timeout.
    if (!process_->Running()) {
      return runtime::Fail(binary + " " + process_->exitText() + " before answering PING; log:\n" +
                           LogTail(logPath_));
    }
    // Nothing dials the port before the server says it listens there: the port was only free
    // a moment ago, and until then it may be another test's listener, which a probe would
    // reach and disturb.
    if (!LogHas(logPath_, kRedisReady, logFrom)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    auto pong = RedisCommand(host_, port_, options_.password, {"PING"}, std::chrono::seconds(1));
    if (pong && *pong == "+PONG\r\n") return runtime::Ok();
    // Keeps the latest unexpected reply or error, so the timeout message can tell a server that
    // answered wrongly from one that never listened.
    last = pong ? *pong : pong.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopped before LogTail reads the file, so the message includes what the server logs while
  // shutting down.
  process_->Stop();
  return runtime::Fail(binary + " did not answer PING on " + address() + " within " +
                       std::to_string(options_.startTimeout.count()) + " ms (last: " + last +
                       "); log:\n" + LogTail(logPath_));
}

RedisServer::~RedisServer() {
  if (!process_) return;
  // SIGTERM is only acted on at the server's next cron tick (up to 100 ms); SHUTDOWN is at once.
  if (process_->Running()) {
    (void)RedisCommand(host_, port_, options_.password, {"SHUTDOWN", "NOSAVE"},
                       std::chrono::seconds(2));
  }
  // The result of SHUTDOWN is ignored because a server that obeys closes the connection without a
  // reply. Stop then reaps it, and ends it by signal if it is still running.
  process_->Stop();
}

runtime::Result<std::string> RedisServer::Command(const std::vector<std::string>& args) const {
  return RedisCommand(host_, port_, options_.password, args);
}

RedisServer& SharedRedis() {
  // The first call starts the server, even if threads race for it. If the constructor throws, the
  // static stays uninitialised and the next call tries again.
  static RedisServer server;
  return server;
}

}  // namespace testsupport
