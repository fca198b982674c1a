#include "tools/loginclient/httpload.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/codec.h"

namespace loginclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A reply counts when it is "ok" or a JSON record whose status (or code) is 0.
bool Accepted(const std::string& body) {
  return body == "ok" || body.starts_with("{\"status\":0,") || body.starts_with("return {status=0") ||
         body.starts_with("{\"code\":0,");
}

// The first 40 bytes of a body as a label, not cut inside a UTF-8 character.
std::string Head(const std::string& body) {
  std::size_t n = std::min<std::size_t>(body.size(), 40);
  while (n > 0 && n < body.size() && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  return body.substr(0, n);
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) (s += k[p[i] >> 4]) += k[p[i] & 15];
  return s;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Shared {
  const Options& o;
  std::atomic<long> next{0};
  std::mutex mu;
  HttpLoadReport rep;
};

asio::awaitable<void> Worker(Shared& s, tcp::endpoint ep, int worker) {
  Figures open, done, refused;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  const auto t0 = Clock::now();
  stream.expires_after(s.o.timeout);
  auto [cec] = co_await stream.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    open.failed["connect: " + cec.message()]++;
  } else {
    open.ok++;
    open.latencyMs.push_back(Ms(Clock::now() - t0));
    beast::flat_buffer buf;
    http::request<http::string_body> req{http::verb::post, s.o.httpPath, 11};
    req.set(http::field::host, s.o.target.host);
    req.body() = s.o.httpBody;
    req.keep_alive(true);
    req.prepare_payload();
    // Nonces unique across runs: the process, the worker and a count.
    const std::string noncePrefix =
        std::to_string(::getpid()) + "-" + std::to_string(UnixNow()) + "-" + std::to_string(worker);
    for (long seq = 0; s.next.fetch_add(1) < s.o.requests; ++seq) {
      if (!s.o.cpID.empty()) {
        req.target(CpSignedTarget(s.o.httpPath, s.o.cpID, s.o.cpSecret, s.o.httpBody,
                                  noncePrefix + "-" + std::to_string(seq), UnixNow()));
      }
      const auto start = Clock::now();
      stream.expires_after(s.o.timeout);
      auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
      http::response<http::string_body> res;
      beast::error_code rec = wec;
      if (!wec) {
        auto [e, n] = co_await http::async_read(stream, buf, res, asio::as_tuple(asio::use_awaitable));
        rec = e;
      }
      if (rec) {
        done.failed["transport: " + rec.message()]++;
        break;
      }
      if (res.result_int() != 200) {
        done.failed["http " + std::to_string(res.result_int())]++;
        continue;
      }
      if (!Accepted(res.body())) {
        done.failed[Head(res.body())]++;
        refused.ok++;
        refused.latencyMs.push_back(Ms(Clock::now() - start));
        continue;
      }
      done.ok++;
      done.latencyMs.push_back(Ms(Clock::now() - start));
    }
  }
  std::lock_guard lk(s.mu);
  auto merge = [](Figures& into, Figures& from) {
    into.ok += from.ok;
    into.latencyMs.insert(into.latencyMs.end(), from.latencyMs.begin(), from.latencyMs.end());
    for (auto& [k, v] : from.failed) into.failed[k] += v;
  };
  merge(s.rep.open, open);
  merge(s.rep.requests, done);
  merge(s.rep.refused, refused);
}

}  // namespace

std::string CpSignedTarget(std::string_view path, std::string_view cpID, std::string_view secret,
                           std::string_view body, std::string_view nonce, std::int64_t ts) {
  std::string target(path);
  target += target.find('?') == std::string::npos ? '?' : '&';
  target += "cpid=" + utils::QueryEscape(cpID) + "&nonce=" + utils::QueryEscape(nonce) +
            "&ts=" + std::to_string(ts);
  const utils::ParsedQuery parsed = utils::ParseQuery(target.substr(target.find('?') + 1));
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& [k, v] : parsed.values)
    if (!v.empty()) pairs.emplace_back(k, v.front());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
  const std::string base = utils::MapToRawStr(std::move(pairs)) + "\n" + Hex(md, len);
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(base.data()), base.size(), md, &len);
  return target + "&sign=" + Hex(md, len);
}

HttpLoadReport RunHttpLoad(const Options& o) {
  asio::io_context ioc(o.threads);
  Shared s{o};
  s.rep.open.name = "http open";
  s.rep.requests.name = "http " + o.httpPath;
  s.rep.refused.name = "http refused";
  s.rep.open.connections = s.rep.requests.connections = s.rep.refused.connections =
      static_cast<std::size_t>(o.concurrency);
  const tcp::endpoint ep(asio::ip::make_address(o.target.host), o.target.port);
  for (int i = 0; i < o.concurrency; ++i) asio::co_spawn(ioc, Worker(s, ep, i), asio::detached);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  s.rep.open.seconds = s.rep.requests.seconds = s.rep.refused.seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  s.rep.open.Finish();
  s.rep.requests.Finish();
  s.rep.refused.Finish();
  return std::move(s.rep);
}

}  // namespace loginclient
