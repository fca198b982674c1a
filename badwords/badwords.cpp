/*
 * Loads a list of words over HTTP, one per line, and publishes it as a filter that readers take as
 * a shared pointer. Init stores the configuration, does the first load and only then starts the
 * updater, which sends a HEAD request at each tick and a GET when the announced digest differs
 * from the stored one. Configuration, digest, clock and stop signal share one mutex and the filter
 * pointer has its own; neither is held across a co_await. A failed check or load leaves the
 * published filter in place.
 */
#include "badwords/badwords.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/runtime/io.h"
#include "utils/codec.h"

namespace badwords {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLineBuffer = 4096;

// The dictionary server's own client: bounded connect and total time.
httpclient::Transport DictTransport() {
  httpclient::Transport t;
  t.connectTimeout = 10s;
  return t;
}
constexpr auto kDictTimeout = 60s;

}  // namespace

void DefaultLogger::Debug(std::string_view msg) {
  if (level_.load() == 0) logging::Plain(out_, "[DEBUG] " + std::string(msg));
}
void DefaultLogger::Info(std::string_view msg) {
  if (level_.load() <= 1) logging::Plain(out_, "[INFO] " + std::string(msg));
}
// There is no level test here, so a level of 2 silences everything but errors.
void DefaultLogger::Error(std::string_view msg) {
  logging::Plain(out_, "[ERROR] " + std::string(msg));
}

// DictURL stays empty, which Init refuses, so the caller has to set it first.
Config DefaultConfig(std::int8_t logLevel) {
  Config c;
  c.CheckInterval = 600;
  c.Logger = std::make_shared<DefaultLogger>(logLevel);
  return c;
}

std::string DigestHex(std::string_view contentMD5) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = utils::Base64Decode(contentMD5);
  std::string out;
  out.reserve(raw.size() * 2);
  // The unsigned type keeps both table indexes within 0 to 15; for byte 0xd4 they are 13 and 4,
  // giving "d4".
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void AddLines(pkgutils::WordFilter& filter, std::string_view body) {
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // A carriage return is dropped only before a newline; on a last line without one it stays part
    // of the word.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    do {  // a line longer than the buffer arrives in pieces
      // A 4098-byte line gives pieces of 4096 and 2 bytes; a blank line passes through once as an
      // empty word.
      filter.AddWord(line.substr(0, kLineBuffer));
      line.remove_prefix(std::min(line.size(), kLineBuffer));
    } while (!line.empty());
  }
}

struct Dictionary::StopSignal {
  StopSignal() : ch(runtime::Io().executor(), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

// The copied pointer keeps its filter alive for the reader even after FetchDict swaps in another.
std::shared_ptr<const pkgutils::WordFilter> Dictionary::Filter() const {
  std::lock_guard lock(filterMu_);
  return filter_;
}

Config Dictionary::ConfigCopy() const {
  std::lock_guard lock(mu_);
  return config_;
}

asio::awaitable<runtime::Status> Dictionary::Init(Config conf) {
  {
    // Stored first because FetchDict and AutoUpdate read the configuration through ConfigCopy, not
    // from the argument.
    std::lock_guard lock(mu_);
    config_ = conf;
  }
  if (conf.DictURL.empty()) co_return runtime::Fail(std::string(ErrDictionaryURLEmpty));
  if (!conf.Logger) co_return runtime::Fail(std::string(ErrMustSetLogger));
  // A failed first load returns before the updater is spawned, so nothing retries it in the
  // background.
  if (auto st = co_await FetchDict(); !st) co_return st;
  runtime::Spawn(co_await asio::this_coro::executor, AutoUpdate(), "badwords.AutoUpdate");
  co_return runtime::Ok();
}

asio::awaitable<runtime::Result<bool>> Dictionary::CheckModified() {
  Config conf = ConfigCopy();
  std::string shown = httpclient::RedactURL(conf.DictURL);
  httpclient::Request req("HEAD", conf.DictURL);
  req.ctx = httpclient::Context::WithTimeout(kDictTimeout);
  auto resp = co_await httpclient::Do(std::move(req), DictTransport());
  if (!resp) {
    co_return runtime::Fail(
        fmt::format("failed to check modified, url: {}, error: {}", shown, resp.error().message()));
  }
  if (resp->statusCode != 200) {
    co_return runtime::Fail(fmt::format("failed to check modified, url: {}, http status code: {}",
                                        shown, resp->statusCode));
  }
  std::string md5 = resp->header.Get("Content-MD5");
  if (md5.empty()) {
    co_return runtime::Fail(
        fmt::format("failed to check modified, url: {}, Content-MD5 was empty", shown));
  }
  // dictLastMD5_ is empty until a load stores a digest, so until then any non-empty digest counts
  // as a change.
  std::lock_guard lock(mu_);
  co_return DigestHex(md5) != dictLastMD5_;
}

asio::awaitable<runtime::Status> Dictionary::FetchDict() {
  Config conf = ConfigCopy();
  std::string shown = httpclient::RedactURL(conf.DictURL);
  conf.Logger->Debugf("fetch dictionary, url: {}", shown);
  httpclient::Request req("GET", conf.DictURL);
  req.ctx = httpclient::Context::WithTimeout(kDictTimeout);
  auto resp = co_await httpclient::Do(std::move(req), DictTransport());
  if (!resp) {
    co_return runtime::Fail(
        fmt::format("failed to fetch dict, url: {}, error: {}", shown, resp.error().message()));
  }
  // An error page is not a word list: the current one stays.
  if (resp->statusCode != 200) {
    co_return runtime::Fail(fmt::format("failed to fetch dict, url: {}, http status code: {}",
                                        shown, resp->statusCode));
  }
  auto filter = std::make_shared<pkgutils::WordFilter>();
  AddLines(*filter, resp->body);
  std::string digest = DigestHex(resp->header.Get("Content-MD5"));
  // After the swap this holds the previous filter. It is declared outside the locked block, so a
  // large list is freed after the lock is released and does not hold up readers.
  std::shared_ptr<const pkgutils::WordFilter> old = std::move(filter);
  {
    std::lock_guard lock(filterMu_);
    filter_.swap(old);
  }
  {
    // Stored only once the new filter is in place. A load that fails earlier keeps the old digest,
    // so the next check still sees the change and tries again.
    std::lock_guard lock(mu_);
    dictLastMD5_ = std::move(digest);
  }
  isOK_.store(true);
  co_return runtime::Ok();
}

asio::awaitable<runtime::Status> Dictionary::UpdateDict() {
  auto modified = co_await CheckModified();
  if (!modified) co_return runtime::Fail(modified.error());
  if (!*modified) co_return runtime::Ok();
  co_return co_await FetchDict();
}

Ticking SteadyTicking() {
  return {.now = [] { return std::chrono::steady_clock::now(); },
          .waitUntil = [](Ticking::TimePoint at) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, at);
            // as_tuple turns the cancellation that follows a stop into an ordinary result instead
            // of an exception.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }};
}

void Dictionary::SetTicking(Ticking t) {
  std::lock_guard lock(mu_);
  ticking_ = std::move(t);
}

asio::awaitable<void> Dictionary::AutoUpdate() {
  using namespace asio::experimental::awaitable_operators;
  Config conf = ConfigCopy();
  Ticking ticking;
  {
    std::lock_guard lock(mu_);
    ticking = ticking_;
  }
  if (conf.CheckInterval < 1 || !conf.Logger) co_return;
  std::int32_t idle = 0;
  // The atomic step from 0 to 1 admits one updater. The loser leaves before the Idle guard exists,
  // so it cannot reset the winner's state.
  if (!autoRunning_.compare_exchange_strong(idle, 1)) co_return;
  struct Idle {
    std::atomic<std::int32_t>& state;
    ~Idle() { state.store(0); }
  } backToIdle{autoRunning_};
  // Each run gets a new signal because a closed channel stays closed. It is stored before the
  // state becomes 2, so whoever reads 2 can stop this run.
  auto stop = std::make_shared<StopSignal>();
  {
    std::lock_guard lock(mu_);
    stop_ = stop;
  }
  autoRunning_.store(2);
  conf.Logger->Debugf("string automatical update, interval: {}", conf.CheckInterval);
  const std::chrono::seconds interval(conf.CheckInterval);
  auto next = ticking.now();
  for (;;) {
    // As a ticker: ticks an update outlasted are dropped but the last one, due at once.
    next += interval;
    // Example with a 600 s interval: the tick is due at 1200 s and the clock says 2500 s. 1300 /
    // 600 is 2 in whole numbers, so next becomes 2400 s and fires at once; the one after is 3000
    // s.
    if (const auto now = ticking.now(); next <= now) next += (now - next) / interval * interval;
    auto tick = ticking.waitUntil(next);
    auto stopped = stop->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    auto which = co_await (std::move(tick) || std::move(stopped));
    // Index 1 is the stop signal. It is looked at only here, so an update in progress finishes
    // before the updater ends.
    if (which.index() == 1) break;
    if (auto st = co_await UpdateDict(); !st) {
      conf.Logger->Errorf("failed to automatical update dictionary, error: {}",
                          st.error().message());
    }
  }
  conf.Logger->Debugf("automatical update stopped");
}

void Dictionary::Stop() {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
  }
  // Closed, not sent on: a stop that lands as a tick wins is still seen by the next wait.
  if (stop) stop->ch.close();
}

namespace {
Dictionary& Process() {
  static Dictionary* d = new Dictionary();  // lives with the process
  return *d;
}
std::shared_ptr<const pkgutils::WordFilter> ProcessFilter() { return Process().Filter(); }
}  // namespace

asio::awaitable<runtime::Status> Init(Config conf) {
  // A function is registered, not a filter, so the word checks follow later swaps; it returns null
  // until the first load.
  pkgutils::SetBadWordSource(&ProcessFilter);
  co_return co_await Process().Init(std::move(conf));
}
std::shared_ptr<const pkgutils::WordFilter> Filter() { return Process().Filter(); }
asio::awaitable<runtime::Status> UpdateDict() { return Process().UpdateDict(); }
asio::awaitable<void> AutoUpdate() { return Process().AutoUpdate(); }

}  // namespace badwords
