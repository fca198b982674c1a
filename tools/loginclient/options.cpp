#include "tools/loginclient/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>

namespace loginclient {

using runtime::Fail;

namespace {

template <class T>
runtime::Result<T> Number(std::string_view name, std::string_view v) {
  T out{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) {
    return Fail(fmt::format("{}: not a number in range: \"{}\"", name, v));
  }
  return out;
}

runtime::Result<double> Seconds(std::string_view name, std::string_view v) {
  auto n = Number<double>(name, v);
  if (n && *n < 0) return Fail(fmt::format("{}: negative: \"{}\"", name, v));
  return n;
}

// "host:port", the host optional.
runtime::Status Address(std::string_view name, std::string_view v, Target& t) {
  std::string_view rest = v;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    t.path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(fmt::format("{}: want host:port: \"{}\"", name, v));
  if (colon > 0) t.host = std::string(rest.substr(0, colon));
  auto port = Number<std::uint16_t>(name, rest.substr(colon + 1));
  if (!port) return Fail(port.error());
  if (*port == 0) return Fail(fmt::format("{}: port 0", name));
  t.port = *port;
  return runtime::Ok();
}

template <class T>
runtime::Status Into(std::string_view name, std::string_view v, T& out) {
  auto n = Number<T>(name, v);
  if (!n) return Fail(n.error());
  out = *n;
  return runtime::Ok();
}

template <class T>
runtime::Status Positive(std::string_view name, std::string_view v, T& out) {
  auto n = Number<T>(name, v);
  if (!n) return Fail(n.error());
  if (*n <= 0) return Fail(fmt::format("{}: must be above 0: \"{}\"", name, v));
  out = *n;
  return runtime::Ok();
}

runtime::Status Mac(std::string_view v, std::array<std::uint8_t, 6>& out) {
  // aa:bb:cc:dd:ee:ff
  if (v.size() != 17) return Fail(fmt::format("--mac: want aa:bb:cc:dd:ee:ff: \"{}\"", v));
  for (std::size_t i = 0; i < 6; ++i) {
    std::string_view pair = v.substr(3 * i, 2);
    if (i < 5 && v[3 * i + 2] != ':')
      return Fail(fmt::format("--mac: want aa:bb:cc:dd:ee:ff: \"{}\"", v));
    auto [end, ec] = std::from_chars(pair.data(), pair.data() + 2, out[i], 16);
    if (ec != std::errc() || end != pair.data() + 2) {
      return Fail(fmt::format("--mac: want aa:bb:cc:dd:ee:ff: \"{}\"", v));
    }
  }
  return runtime::Ok();
}

runtime::Status GuestID(std::string_view v, std::array<std::uint8_t, 16>& out) {
  if (v.size() != 32) return Fail(fmt::format("--guest: want 32 hex digits: \"{}\"", v));
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [end, ec] = std::from_chars(v.data() + 2 * i, v.data() + 2 * i + 2, out[i], 16);
    if (ec != std::errc() || end != v.data() + 2 * i + 2) {
      return Fail(fmt::format("--guest: want 32 hex digits: \"{}\"", v));
    }
  }
  return runtime::Ok();
}

}  // namespace

std::string Usage() {
  return R"(usage: loginclient (--tcp HOST:PORT | --ws HOST:PORT[/PATH]) [options]

One check version and one user-name login, the replies printed:
  --user NAME --password TEXT   the account (default demo / demo-pass)
  --v1                          check version as message 0 (version, client type, device code)
  --version N --app N --channel N --client-type N --device TEXT --login-host TEXT
  --game N --platform N --userid N --userfrom N --mac aa:bb:cc:dd:ee:ff
  --guest HEX                   a guest login (message 9) by this 32-digit guest id instead
  --alloc-role NICKNAME         a role allocation (message 14) instead; --app, --channel and
                                --device fill its application, channel and device code
  --brand N --avatar N --recommend N   the role allocation's other fields
  --url URL --query TEXT        a URL-style request (message 22) instead of the user-name
                                login; the Lua text of message 23 is printed
  --http PATH --body JSON       with --tcp HOST:PORT of an HTTP port and --concurrency: POST
                                the body to PATH on kept-alive connections (--requests in all)
  --cp-id ID                    with --http: sign every request for the content-provider
                                caller check (cpid, ts, a fresh nonce, sign) with the secret
                                in the environment variable LOGINCLIENT_CP_SECRET
  --datatype N                  WebSocket upgrade header "datatype"; 2 sends base64 text frames
  --config FILE                 loginsvr.yaml whose pack_mix tables to use
  --timeout SECONDS             limit of each request (default 15)

Load generator (figures: requests per second, latency p50/p90/p99):
  --concurrency N --requests M  N connections share M logins (guest logins with --guest,
                                role allocations with --alloc-role), after as many
                                check-version round trips on the same connections
  --check-requests K            check-version round trips before the logins (0: none)
  --heartbeat-probe             one more connection sends heartbeats during the logins
  --busy-probe                  one more connection sends URL-style requests (--url) during
                                the logins and times those refused as busy (status 11)
  --threads N                   client threads (default 4)

Idle connections (memory per connection of the server):
  --idle N                      open N connections, check version on each, then hold them
  --server-pid PID              read the server's resident memory before and after
  --settle SECONDS              wait before reading it (default 2)
  --hold SECONDS                keep the connections open this long afterwards
  --attack split|heartbeat      then each sends 40 bytes of a split message declaring 1 MiB,
                                or heartbeats without reading the answers, before the reading
)";
}

runtime::Result<Options> ParseArgs(std::span<const std::string_view> args) {
  Options o;
  o.login.creds.UserName = "demo";
  o.login.creds.Password = "demo-pass";
  bool haveTarget = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    if (a == "--v1") {
      o.login.v1 = true;
      continue;
    }
    if (a == "--heartbeat-probe") {
      o.heartbeatProbe = true;
      continue;
    }
    if (a == "--busy-probe") {
      o.busyProbe = true;
      continue;
    }
    if (!a.starts_with("--")) return Fail(fmt::format("unexpected argument \"{}\"", a));
    if (i + 1 >= args.size()) return Fail(fmt::format("{}: value missing", a));
    std::string_view v = args[++i];
    runtime::Status st = runtime::Ok();
    auto& L = o.login;
    if (a == "--tcp" || a == "--ws") {
      o.target.kind = a == "--tcp" ? Target::Kind::Tcp : Target::Kind::Ws;
      st = Address(a, v, o.target);
      haveTarget = true;
    } else if (a == "--datatype") {
      st = Into(a, v, o.target.dataType);
    } else if (a == "--url") {
      if (v.empty()) st = Fail("--url: empty");
      o.url = std::string(v);
    } else if (a == "--query") {
      o.query = std::string(v);
    } else if (a == "--http") {
      if (!v.starts_with("/")) st = Fail(fmt::format("--http: want a path: \"{}\"", v));
      o.httpPath = std::string(v);
    } else if (a == "--body") {
      o.httpBody = std::string(v);
    } else if (a == "--cp-id") {
      const char* secret = std::getenv("LOGINCLIENT_CP_SECRET");
      if (v.empty()) st = Fail("--cp-id: empty");
      if (secret == nullptr || *secret == 0) st = Fail("--cp-id: LOGINCLIENT_CP_SECRET is not set");
      o.cpID = std::string(v);
      o.cpSecret = secret ? secret : "";
    } else if (a == "--user") {
      L.creds.UserName = std::string(v);
    } else if (a == "--password") {
      L.creds.Password = std::string(v);
    } else if (a == "--version") {
      st = Into(a, v, L.version);
    } else if (a == "--app") {
      st = Into(a, v, L.appID);
    } else if (a == "--channel") {
      st = Into(a, v, L.channelID);
    } else if (a == "--client-type") {
      st = Into(a, v, L.clientType);
    } else if (a == "--device") {
      if (v.size() > 42) st = Fail("--device: at most 42 bytes");
      L.deviceCode = std::string(v);
    } else if (a == "--login-host") {
      L.host = std::string(v);
    } else if (a == "--game") {
      st = Into(a, v, L.gameShortName);
    } else if (a == "--platform") {
      st = Into(a, v, L.platformFlag);
    } else if (a == "--userid") {
      st = Into(a, v, L.creds.UserID);
    } else if (a == "--userfrom") {
      st = Into(a, v, L.creds.UserfromId);
    } else if (a == "--mac") {
      st = Mac(v, L.creds.MacAddress);
    } else if (a == "--guest") {
      std::array<std::uint8_t, 16> id{};
      st = GuestID(v, id);
      L.guestID = id;
    } else if (a == "--alloc-role") {
      if (v.empty()) st = Fail("--alloc-role: empty nickname");
      L.allocRole = std::string(v);
    } else if (a == "--brand") {
      st = Into(a, v, L.brand);
    } else if (a == "--avatar") {
      st = Into(a, v, L.avatar);
    } else if (a == "--recommend") {
      st = Into(a, v, L.recommend);
    } else if (a == "--config") {
      o.config = std::string(v);
    } else if (a == "--timeout") {
      auto s = Seconds(a, v);
      if (!s) return Fail(s.error());
      if (*s == 0) return Fail("--timeout: must be above 0");
      o.timeout = std::chrono::milliseconds(static_cast<long>(*s * 1000));
    } else if (a == "--threads") {
      st = Positive(a, v, o.threads);
    } else if (a == "--concurrency") {
      st = Positive(a, v, o.concurrency);
    } else if (a == "--requests") {
      st = Into(a, v, o.requests);
      if (st && o.requests < 0) st = Fail("--requests: negative");
    } else if (a == "--check-requests") {
      st = Into(a, v, o.checkRequests);
      if (st && o.checkRequests < 0) st = Fail("--check-requests: negative");
    } else if (a == "--idle") {
      st = Positive(a, v, o.idle);
    } else if (a == "--server-pid") {
      st = Positive(a, v, o.serverPid);
    } else if (a == "--settle") {
      auto s = Seconds(a, v);
      if (!s) return Fail(s.error());
      o.settleSeconds = *s;
    } else if (a == "--attack") {
      if (v == "split") {
        o.attack = Options::Attack::Split;
      } else if (v == "heartbeat") {
        o.attack = Options::Attack::Heartbeat;
      } else {
        return Fail(fmt::format("--attack: {} is not split or heartbeat", v));
      }
    } else if (a == "--hold") {
      auto s = Seconds(a, v);
      if (!s) return Fail(s.error());
      o.holdSeconds = *s;
    } else {
      return Fail(fmt::format("unknown option {}", a));
    }
    if (!st) return Fail(st.error());
  }
  if (!haveTarget) return Fail("name the server with --tcp HOST:PORT or --ws HOST:PORT");
  if (o.target.kind == Target::Kind::Tcp && o.target.dataType != 0) {
    return Fail("--datatype: WebSocket only");
  }
  if (o.login.guestID && o.login.allocRole) return Fail("--guest and --alloc-role: choose one");
  if (o.concurrency > 0 && o.idle > 0) return Fail("--concurrency and --idle: choose one");
  if (o.attack != Options::Attack::None && o.idle == 0) return Fail("--attack goes with --idle");
  if ((o.concurrency > 0) != (o.requests > 0 || o.checkRequests > 0)) {
    return Fail("--concurrency and --requests go together");
  }
  if (o.busyProbe && (o.url.empty() || o.concurrency == 0)) {
    return Fail("--busy-probe: needs --url and --concurrency");
  }
  if (!o.query.empty() && o.url.empty()) return Fail("--query: needs --url");
  if (o.checkRequests < 0) o.checkRequests = o.requests;
  return o;
}

}  // namespace loginclient
