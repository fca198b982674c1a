// curl's multi-socket interface on Asio: curl says which sockets to watch and when to
// wake it (socket and timer callbacks); Asio waits and calls curl back. Everything
// that touches the multi handle runs on one strand.
#include "internal/pkg/httpclient/engine.h"

#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>

#include "internal/pkg/runtime/io.h"

namespace httpclient::detail {
namespace asio = boost::asio;

namespace {

template <class Handler>
struct WaiterOf final : Waiter {
  explicit WaiterOf(Handler&& h) : handler(std::move(h)) {}
  void Resume(CURLcode rc) override {
    asio::get_associated_cancellation_slot(handler).clear();
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), rc]() mutable { std::move(h)(rc); });
  }
  Handler handler;
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Transfer::Transfer() {
  GlobalInit();
  easy = curl_easy_init();
}

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
}

struct Engine::Impl {
  using Strand = asio::strand<asio::any_io_executor>;

  // A socket curl asked us to watch.
  struct Sock {
    Sock(const Strand& s, curl_socket_t f) : fd(f), d(s) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor d;
    int what = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  explicit Impl(const Settings& s)
      : strand(asio::make_strand(runtime::Io().executor())), timer(strand) {
    GlobalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, s.maxConnects);
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->Forget(fd);
      return 0;
    }
    auto& sock = self->socks[fd];
    if (!sock) {
      sock = std::make_shared<Sock>(self->strand, fd);
      boost::system::error_code ec;
      sock->d.assign(fd, ec);
      if (ec) {
        self->socks.erase(fd);
        return -1;  // curl fails the transfer
      }
    }
    sock->what = what;
    self->Arm(sock);
    return 0;
  }

  static int OnTimer(CURLM*, long ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (ms < 0) {
      self->timer.cancel();
      return 0;
    }
    // A zero wait still goes through the loop: curl must not be re-entered from here.
    self->timer.expires_after(std::chrono::milliseconds(ms));
    self->timer.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->Action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Stops watching fd; the descriptor stays open (curl owns and closes it).
  void Forget(curl_socket_t fd) {
    auto it = socks.find(fd);
    if (it == socks.end()) return;
    it->second->gone = true;
    it->second->d.release();  // cancels the waits
    socks.erase(it);
  }

  void Arm(const std::shared_ptr<Sock>& sock) {
    if ((sock->what & CURL_POLL_IN) && !sock->reading) {
      sock->reading = true;
      sock->d.async_wait(asio::posix::descriptor_base::wait_read,
                         [this, sock](boost::system::error_code ec) {
                           sock->reading = false;
                           if (sock->gone) return;
                           Action(sock->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                           if (!sock->gone) Arm(sock);
                         });
    }
    if ((sock->what & CURL_POLL_OUT) && !sock->writing) {
      sock->writing = true;
      sock->d.async_wait(asio::posix::descriptor_base::wait_write,
                         [this, sock](boost::system::error_code ec) {
                           sock->writing = false;
                           if (sock->gone) return;
                           Action(sock->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                           if (!sock->gone) Arm(sock);
                         });
    }
  }

  void Action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    Drain();
  }

  void Drain() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode rc = m->data.result;
      auto it = live.find(easy);
      if (it == live.end()) {
        curl_multi_remove_handle(multi, easy);
        continue;
      }
      auto t = std::move(it->second);
      live.erase(it);
      curl_multi_remove_handle(multi, easy);
      Complete(t, rc);
    }
  }

  void Add(const std::shared_ptr<Transfer>& t) {
    if (t->done) return;
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      Complete(t, CURLE_FAILED_INIT);
      return;
    }
    t->added = true;
    live.emplace(t->easy, t);
    if (t->tcpConnectLimit.count() > 0) {
      if (t->tlsHandshakeLimit.count() > 0) {
        // Called by curl on the strand when a new connection's TLS handshake begins.
        t->onHandshakeStart = [this, w = std::weak_ptr<Transfer>(t)] {
          auto t = w.lock();
          if (t && !t->done) Watch(t, *t->handshakeStart + t->tlsHandshakeLimit);
        };
      }
      Watch(t, std::chrono::steady_clock::now() + t->tcpConnectLimit);
    }
  }

  // (Re-)arms the check of t's connect phases for `at`.
  void Watch(const std::shared_ptr<Transfer>& t, std::chrono::steady_clock::time_point at) {
    auto& timer = watchdogs[t.get()];
    if (!timer) timer = std::make_unique<asio::steady_timer>(strand);
    timer->expires_at(at);
    timer->async_wait([this, w = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
      auto t = w.lock();
      if (!ec && t && !t->done) CheckPhases(t);
    });
  }

  // The TCP connect must be done by its limit, and a TLS handshake within its own limit from
  // its start. curl's connect time stays 0 until the whole connect is done, and a reused
  // connection shows only a pre-transfer time.
  void CheckPhases(const std::shared_ptr<Transfer>& t) {
    // After a redirect the first connection's limits no longer apply; curl's own connect
    // limit (both budgets) holds the later ones.
    long redirects = 0;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_off_t connectUs = 0, tlsUs = 0, pretransferUs = 0;
    curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &tlsUs);
    curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
    if (redirects > 0 || pretransferUs != 0) return Unwatch(t.get());
    if (t->handshakeStart) {
      if (tlsUs != 0) return Unwatch(t.get());
      // Otherwise the wait for the handshake's end is armed, or this is it.
      if (std::chrono::steady_clock::now() >= *t->handshakeStart + t->tlsHandshakeLimit) {
        TimeOut(t, "TLS handshake timeout");
      }
      return;
    }
    if (connectUs != 0) return Unwatch(t.get());
    TimeOut(t, "connect timeout");
  }

  void Unwatch(Transfer* t) { watchdogs.erase(t); }

  void TimeOut(const std::shared_ptr<Transfer>& t, const char* phase) {
    t->phaseTimedOut = phase;
    live.erase(t->easy);
    curl_multi_remove_handle(multi, t->easy);
    Complete(t, CURLE_OPERATION_TIMEDOUT);
  }

  void Abort(const std::shared_ptr<Transfer>& t) {
    if (t->done) return;
    if (t->added) {
      live.erase(t->easy);
      curl_multi_remove_handle(multi, t->easy);
    }
    Complete(t, CURLE_ABORTED_BY_CALLBACK);
  }

  void Complete(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    t->done = true;
    Unwatch(t.get());
    auto waiter = std::move(t->waiter);
    if (waiter) waiter->Resume(rc);
  }

  Strand strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> live;
  std::unordered_map<Transfer*, std::unique_ptr<asio::steady_timer>> watchdogs;
};

Engine::Engine(const Settings& s) : impl_(std::make_shared<Impl>(s)) {}

Engine& Engine::Shared() {
  static Engine* e = new Engine(Settings{.maxConnects = 100});  // lives with the process
  return *e;
}

Engine& Engine::Fast() {
  static Engine* e = new Engine(Settings{.maxConnects = 512});
  return *e;
}

int Engine::CloseSocket(void* engine, curl_socket_t fd) {
  // Called by curl inside a multi call, so on the strand: stop watching before the
  // number can be handed out again.
  static_cast<Impl*>(engine)->Forget(fd);
  return ::close(fd);
}

asio::awaitable<CURLcode> Engine::Perform(std::shared_ptr<Transfer> t) {
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::CloseSocket);
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, impl_.get());
  auto impl = impl_;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(CURLcode)>(
      [impl, t](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        t->waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([impl, t](asio::cancellation_type) {
            asio::post(impl->strand, [impl, t] { impl->Abort(t); });
          });
        }
        asio::post(impl->strand, [impl, t] { impl->Add(t); });
      },
      asio::use_awaitable);
}

}  // namespace httpclient::detail
