/*
 * Runs operator commands that arrive over a local socket. Listen prepares the socket file, Serve
 * runs AcceptLoop, and AcceptLoop checks the peer's uid and starts one ServeConn task per
 * connection. ServeConn passes the bytes of each read to Exec and writes the returned text back.
 * AcceptLoop and Close use the acceptor on one strand and each connection has a strand of its own,
 * while the closed flag and the connection set are shared under a mutex. Listen must succeed
 * before Serve has anything to accept.
 */
#include "internal/cmdline/console.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>

#include "internal/cmdline/luacmd.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"
#include "utils/strings.h"

namespace cmdline {

namespace asio = boost::asio;
using unix_stream = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

// Splits at every single space, so "a  b" gives "a", "" and "b". Even empty text yields one word,
// which lets Exec read words[0] unchecked. The views point into the caller's text and are valid
// only as long as it is.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(' ');
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

std::string ExecLua(std::string_view text, HallCommands* hall) {
  auto [cmd, params] = DecodeLuaCmd(text);
  const std::string notSupported = fmt::format("'{}' is not supported ", text);
  auto need = [&](std::size_t n) { return params.size() >= n; };
  // Without parameters a null hall gets past this line, but each case that uses hall first
  // requires at least one parameter.
  if (cmd != 0 && !params.empty() && hall == nullptr) return "hall directory is not ready";
  switch (cmd) {
    case consts::SvrCmdTypeAddIP:
    case consts::SvrCmdTypeRemoveIP: {
      if (!need(3)) return notSupported;
      auto id = static_cast<std::uint32_t>(utils::AtoUi(params[1]));
      auto group = static_cast<int>(utils::Atoi(params[2]));
      auto st = cmd == consts::SvrCmdTypeAddIP ? hall->AddIP(params[0], id, group)
                                               : hall->RemoveIP(params[0], id, group);
      return st ? std::string(kExecSuccess) : st.error().message();
    }
    case consts::SvrCmdTypeSetReconnectIP:
      if (!need(2)) return notSupported;
      hall->SetReconnectIP(params[0], params[1]);
      return std::string(kExecSuccess);
    case consts::SvrCmdTypeLockHall:
    case consts::SvrCmdTypeUnlockHall:
      if (!need(1)) return notSupported;
      for (const auto& p : params) {
        auto id = static_cast<std::uint32_t>(utils::AtoUi(p));
        if (cmd == consts::SvrCmdTypeLockHall) {
          hall->Lock(id);
        } else {
          hall->Unlock(id);
        }
      }
      return std::string(kExecSuccess);
    case consts::SvrCmdTypeSaveBL:
      return fmt::format("'{}' is not support", text);
    default:
      return notSupported;
  }
}

}  // namespace

std::string Exec(std::string_view cmd, HallCommands* hall,
                 const std::function<void(std::string_view)>& print) {
  auto out = [&](std::string_view line) {
    if (print) {
      print(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
  };
  auto words = Words(cmd);
  // The whole text goes on, leading word included: ExecLua decodes it and quotes it in its error
  // replies.
  if (words[0] == "lua") return ExecLua(cmd, hall);
  if (words[0] == "set") {
    if (words.size() < 2 || (words[1] == "log_level" && words.size() < 3))
      return fmt::format("missing arguments: {}", cmd);
    if (words[1] == "log_level") {
      // A name the logger refuses changes nothing and gets the logger's own error.
      if (auto st = logging::SetLevel(words[2]); !st) return st.error().message();
    }
    return std::string(kExecSuccess);
  }
  if (words[0] == "info") {
    out("exec info");
    return std::string(kExecSuccess);
  }
  if (words[0] == "reload") {
    out("exec reload");
    return std::string(kExecSuccess);
  }
  return fmt::format("unknow cmd: {}", cmd);
}

// ---- the socket ----

struct Console::Impl {
  Impl(asio::any_io_executor e, ConsoleOptions o)
      : ex(e), opt(std::move(o)), strand(asio::make_strand(e)), acceptor(strand) {}

  asio::any_io_executor ex;
  ConsoleOptions opt;
  asio::strand<asio::any_io_executor> strand;
  unix_stream::acceptor acceptor;
  std::mutex mu;  // guards the two below
  bool closed = false;
  std::set<std::shared_ptr<unix_stream::socket>> conns;

  asio::awaitable<void> AcceptLoop(std::shared_ptr<Console> keep);
  // `keep` holds the console (and so this Impl) for as long as the connection is served.
  asio::awaitable<void> ServeConn(std::shared_ptr<Console> keep,
                                  std::shared_ptr<unix_stream::socket> sock);
};

Console::Console(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Console::~Console() = default;

// The constructor is private, which rules out make_shared; shared ownership is required because
// Close and Serve call shared_from_this.
std::shared_ptr<Console> Console::New(asio::any_io_executor ex, ConsoleOptions opt) {
  return std::shared_ptr<Console>(new Console(std::make_unique<Impl>(ex, std::move(opt))));
}

runtime::Status Console::Listen() {
  const std::string& path = impl_->opt.path;
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused as a non-socket instead of being
  // followed.
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket left by an earlier process is replaced; any other file is not ours.
    if (!S_ISSOCK(st.st_mode))
      return runtime::Fail(fmt::format("remove loginsvr.sock error: {} is not a socket", path));
    if (::unlink(path.c_str()) != 0)
      return runtime::Fail(
          fmt::format("remove loginsvr.sock error: remove {}: {}", path, std::strerror(errno)));
  } else if (errno != ENOENT) {
    return runtime::Fail(
        fmt::format("remove loginsvr.sock error: lstat {}: {}", path, std::strerror(errno)));
  }
  error_code ec;
  auto& a = impl_->acceptor;
  // Reads ec by reference, so it reports the step that has just failed; closing uses a separate
  // error code to keep that message.
  auto fail = [&](std::string_view what) {
    error_code ignored;
    a.close(ignored);
    return runtime::Fail(
        fmt::format("listen unix socket error: {} {}: {}", what, path, ec.message()));
  };
  a.open(unix_stream(), ec);
  if (ec) return fail("socket");
  a.bind(unix_stream::endpoint(path), ec);
  if (ec) return fail("bind");
  // Stands between bind, which creates the file, and listen: a stream socket refuses connections
  // until it listens, so nobody connects under the mode the file was created with.
  if (::chmod(path.c_str(), 0600) != 0) {
    ec = error_code(errno, boost::system::system_category());
    return fail("chmod");
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return runtime::Ok();
}

void Console::Close() {
  std::set<std::shared_ptr<unix_stream::socket>> conns;
  {
    // Setting the flag and taking the set under one lock leaves no gap: a connection being
    // accepted meanwhile is either in the set taken here or meets the closed flag in AcceptLoop
    // and is dropped.
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    conns.swap(impl_->conns);
  }
  // Each socket is closed on its own executor, because one socket must not be used from two
  // threads at once.
  for (const auto& s : conns)
    asio::post(s->get_executor(), [s] {
      error_code ec;
      s->close(ec);
    });
  asio::post(impl_->strand, [self = shared_from_this()] {
    error_code ec;
    self->impl_->acceptor.close(ec);
  });
}

namespace {
// The kernel recorded these credentials when the peer connected; the peer does not send them. A
// failed lookup counts as a refusal and leaves uidOut untouched, so the caller then logs its
// initial -1.
bool PeerAllowed(int fd, std::int64_t& uidOut) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uidOut = cred.uid;
  return cred.uid == ::geteuid() || cred.uid == 0;
}
}  // namespace

asio::awaitable<void> Console::Serve() {
  // The loop is built before the co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto loop = impl_->AcceptLoop(shared_from_this());
  co_await asio::co_spawn(impl_->strand, std::move(loop), asio::use_awaitable);
}

asio::awaitable<void> Console::Impl::AcceptLoop(std::shared_ptr<Console> keep) {
  asio::steady_timer pause(strand);
  // Pause after failed accepts: 5 ms, then 10, 20 and so on to 640, then 1000 for each further
  // failure; a successful accept starts it over.
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, sock] =
        co_await acceptor.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      {
        // The flag tells an accept that failed because of Close from one worth retrying.
        std::lock_guard lk(mu);
        if (closed || !acceptor.is_open()) co_return;
      }
      logging::SErrorf("accept unix socket error: {}", ec.message());
      // Out of descriptors and the like: pause instead of spinning.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      pause.expires_after(delay);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    std::int64_t uid = -1;
    if (!PeerAllowed(sock.native_handle(), uid)) {
      logging::Warn("console peer refused", {{"uid", uid}});
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    auto s = std::make_shared<unix_stream::socket>(std::move(sock));
    {
      std::lock_guard lk(mu);
      // Returning drops the last reference to s, which closes the new connection.
      if (closed) co_return;
      conns.insert(s);
    }
    auto conn = ServeConn(keep, s);
    runtime::Spawn(s->get_executor(), std::move(conn), "console connection");
  }
}

asio::awaitable<void> Console::Impl::ServeConn(std::shared_ptr<Console> keep,
                                               std::shared_ptr<unix_stream::socket> sock) {
  char buf[1024];
  for (;;) {
    auto [ec, n] =
        co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The peer hanging up and Close cancelling the read are normal ends and are not logged.
      if (ec != asio::error::eof && ec != asio::error::operation_aborted)
        logging::SErrorf("read error: {}", ec.message());
      break;
    }
    std::string text(buf, n);
    logging::SInfof("receive cmd: {}", text);
    std::optional<std::string> reply;
    // Caught here so that an exception does not skip the close and erase after the loop. The reply
    // then stays unset, nothing is sent and the connection waits for its next command.
    try {
      reply = Exec(text, opt.hall.get(), opt.print);
    } catch (...) {
      logging::SErrorf("panic:{}\r\n{}", runtime::FaultText(std::current_exception()),
                       runtime::StackTrace());
    }
    if (!reply) continue;
    auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(*reply),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  error_code ignored;
  sock->close(ignored);
  std::lock_guard lk(mu);
  conns.erase(sock);
}

// The returned pointer is non-null even when Listen fails; in that case no accept task is started.
std::shared_ptr<Console> Start(asio::any_io_executor ex, ConsoleOptions opt) {
  auto c = Console::New(ex, std::move(opt));
  if (auto st = c->Listen(); !st) {
    logging::Error(st.error().message());
    return c;
  }
  runtime::Spawn(ex, c->Serve(), "console");
  return c;
}

}  // namespace cmdline
