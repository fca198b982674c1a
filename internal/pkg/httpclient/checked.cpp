/*
 * Fetches a URL by GET only after the caller's check has accepted the addresses its host stands
 * for. The host is read as a literal address or looked up, each address is put to the check, and
 * the first one is pinned: the exchange connects to it directly and accepts no other peer. IPv4
 * and IPv6 share one 16-byte form, so checks and comparisons need a single code path. The lookup
 * runs on a strand with a timer that serves both as deadline and as wake-up signal. Tests can
 * replace the lookup through a mutex-guarded setting.
 */
#include "internal/pkg/httpclient/checked.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "internal/pkg/httpclient/engine.h"

namespace httpclient {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::mutex lookupMutex;
Lookup& LookupSetting() {
  static Lookup lookup;
  return lookup;
}

// Returns a copy, so the lock is not held while the lookup runs; an unset or emptied setting falls
// back to the system resolver.
Lookup CurrentLookup() {
  std::lock_guard lock(lookupMutex);
  return LookupSetting() ? LookupSetting() : Lookup(&SystemLookup);
}

bool IsV4Mapped(const PeerAddress& ip) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

PeerAddress FromAsio(const asio::ip::address& a) {
  PeerAddress out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out.data(), b.data(), 16);
  }
  return out;
}

// A literal address in the URL's host ("1.2.3.4", "[::1]"); none for a name.
std::optional<PeerAddress> Literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // URLs put IPv6 literals in brackets, which make_address does not accept.
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return FromAsio(a);
}

// The lookup's shared state: the resolver's handler may finish after the waiter gave up.
struct LookupState {
  explicit LookupState(const asio::strand<asio::any_io_executor>& s)
      : strand(s), resolver(s), wake(s) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  asio::steady_timer wake;
  // Tells the two ways of waking apart: set by the resolver's handler, still false when the
  // deadline passed first.
  bool done = false;
  boost::system::error_code ec;
  std::vector<PeerAddress> addrs;
};

asio::awaitable<runtime::Result<std::vector<PeerAddress>>> LookupOnStrand(
    std::shared_ptr<LookupState> st, std::string host, std::uint16_t port, Context ctx) {
  if (ctx.deadline) {
    st->wake.expires_at(*ctx.deadline);
  } else {
    // Without a deadline the timer is set so far ahead that only the handler's cancel ends the
    // wait.
    st->wake.expires_at(asio::steady_timer::time_point::max());
  }
  // The handler holds its own reference to the state, and it is bound to the strand. It therefore
  // cannot run before the coroutine has suspended in the wait below, so its cancel is never lost
  // and the fields need no lock.
  st->resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service,
      asio::bind_executor(st->strand, [st](boost::system::error_code ec,
                                           const tcp::resolver::results_type& results) {
        st->done = true;
        st->ec = ec;
        for (const auto& r : results) st->addrs.push_back(FromAsio(r.endpoint().address()));
        st->wake.cancel();
      }));
  // as_tuple returns the error code as a value; otherwise the cancel that signals success would
  // arrive as an exception.
  co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  const std::string prefix = "lookup " + host + ": ";
  if (!st->done) {
    // Cancelling may not stop a system lookup already under way; its handler can still run later
    // on the shared state.
    st->resolver.cancel();
    co_return runtime::Fail(prefix + "context deadline exceeded");
  }
  if (st->ec) co_return runtime::Fail(prefix + st->ec.message());
  if (st->addrs.empty()) co_return runtime::Fail(prefix + "no such host");
  co_return std::move(st->addrs);
}

}  // namespace

std::string AddressText(const PeerAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsV4Mapped(ip)) {
    ::inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

Task<runtime::Result<std::vector<PeerAddress>>> SystemLookup(std::string host, std::uint16_t port,
                                                             Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<LookupState>(asio::make_strand(ex));
  auto lookup = LookupOnStrand(st, std::move(host), port, ctx);
  // The coroutine has to run on the strand itself, or it would race with the resolver's handler;
  // the caller resumes on its own executor.
  co_return co_await asio::co_spawn(st->strand, std::move(lookup), asio::use_awaitable);
}

void SetLookupForTest(Lookup lookup) {
  std::lock_guard lock(lookupMutex);
  LookupSetting() = std::move(lookup);
}

Task<runtime::Result<std::string>> GetChecked(Context ctx, std::string url, AddressCheck check,
                                              std::size_t maxBodyBytes) {
  // Error texts use this redacted form, never the raw URL.
  const std::string shown = RedactURL(url);
  auto fail = [&](std::string_view why) {
    return runtime::Fail(fmt::format("Get \"{}\": {}", shown, why));
  };
  auto wire = WireURL(url);
  if (!wire) co_return runtime::Fail(fmt::format("parse \"{}\": {}", shown, wire.error().message()));
  auto parsed = detail::ParseURL(*wire);
  if (!parsed) {
    co_return runtime::Fail(fmt::format("parse \"{}\": {}", shown, parsed.error().message()));
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    co_return fail(fmt::format("unsupported protocol scheme \"{}\"", parsed->scheme));
  }
  if (parsed->host.empty() || parsed->port == 0) co_return fail("no host");

  std::vector<PeerAddress> addrs;
  // A literal needs no lookup but goes through the same check as looked-up addresses.
  if (auto literal = Literal(parsed->host)) {
    addrs.push_back(*literal);
  } else {
    Lookup lookup = CurrentLookup();
    auto task = lookup(parsed->host, parsed->port, ctx);
    auto found = co_await std::move(task);
    if (!found) co_return fail(found.error().message());
    addrs = std::move(*found);
  }
  if (addrs.empty()) co_return fail("lookup " + parsed->host + ": no such host");
  // One refused address refuses the whole host, even if the pinned one would pass.
  for (const auto& a : addrs) {
    if (!check(a)) co_return fail("address " + AddressText(a) + " refused");
  }

  // Connecting by name would mean a second lookup, which could give an address that was not
  // checked.
  const PeerAddress pinned = addrs.front();
  const std::uint16_t port = parsed->port;
  Transport tr;
  // A redirect could lead to an unchecked host, a proxy would replace the pinned peer, and a kept
  // connection would bypass this connect. With redirects off, a 302 falls under the non-200
  // failure below.
  tr.followRedirects = false;
  tr.proxyFromEnvironment = false;
  tr.reuseConnections = false;
  tr.maxBodyBytes = maxBodyBytes;
  const std::string text = AddressText(pinned);
  tr.connectTo = IsV4Mapped(pinned) ? fmt::format("{}:{}", text, port)
                                    : fmt::format("[{}]:{}", text, port);
  tr.allowPeer = [pinned, port](const PeerAddress& ip, std::uint16_t p) {
    return ip == pinned && p == port;
  };
  // The request keeps the original URL with its host name; just the connection target is replaced
  // by the address.
  Request req("GET", std::move(url));
  req.ctx = ctx;
  auto exchange = detail::Exchange(detail::Engine::Shared(), std::move(req), std::move(tr));
  auto resp = co_await std::move(exchange);
  if (!resp) co_return runtime::Fail(resp.error());
  if (resp->statusCode != 200) co_return runtime::Fail(resp->status);
  co_return std::move(resp->body);
}

}  // namespace httpclient
