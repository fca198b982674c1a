// One exchange on an engine: the easy handle's options, the header and body
// callbacks, and the error texts.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/pkg/httpclient/engine.h"
#include "utils/ascii.h"
#include "utils/trim.h"

namespace httpclient {
namespace {

// Guards the path below, which may be set while requests on other threads read it.
std::mutex caMutex;
// Hands out a reference, so callers must hold caMutex for as long as they use it.
std::string& CAFileSetting() {
  static std::string path;
  return path;
}

// A header line's piece: blanks before it, blanks and the line end after it.
std::string_view Trim(std::string_view s) {
  return utils::TrimRightSet(utils::TrimLeftSet(s, utils::kSpaceTab), utils::kBlanks);
}

// "GET" -> "Get", as the operation of an error text.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = utils::ToLowerAscii(op[i]);
  return op;
}

// curl calls this once per header line. Returning anything but size * n would make curl fail the
// transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<detail::Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new block (after a redirect or an interim 1xx): only the last one counts.
    t->response.header.Clear();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" after the first blank, giving code 404 and
    // reason "Not Found". HTTP/2 sends no reason, so StatusText supplies it.
    std::string_view rest = Trim(line);
    std::size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : Trim(rest.substr(sp + 1));
    int code = 0;
    std::size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    std::string_view reason = Trim(rest.substr(i));
    if (reason.empty()) reason = StatusText(code);
    t->response.status = fmt::format("{} {}", code, reason);
    return size * n;
  }
  // Splits at the first colon, so a value such as a URL keeps its own colons. The blank line that
  // ends a block has none and is skipped.
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.header.Add(std::string(Trim(line.substr(0, colon))),
                           std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

// Takes a piece whole or not at all, so the body never grows past the limit: with 1000 of 1024
// bytes held, 24 more fit and 25 end the transfer. When curl decodes gzip the pieces arrive
// decoded, so the limit counts the unpacked size.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<detail::Transfer*>(user);
  std::size_t len = size * n;
  if (t->response.body.size() + len > t->maxBodyBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, len);
  return len;
}

// Copies the next piece of the body, at most what curl's buffer holds. Once the offset reaches the
// end it returns 0, which curl takes as the end of the body.
std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<detail::Transfer*>(user);
  std::size_t len = std::min(size * n, t->body.size() - t->bodyOffset);
  std::memcpy(buf, t->body.data() + t->bodyOffset, len);
  t->bodyOffset += len;
  return len;
}

// Rewinds the request body when curl sends it again (redirect, retried connection).
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<detail::Transfer*>(user);
  // An offset equal to the size is allowed; the next read then returns 0.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->bodyOffset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Compares the text only and looks nothing up. It decides about the proxy, not about which peers
// may be reached.
bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

// Makes the socket curl asks for, unless the transport's check refuses its peer.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto* t = static_cast<detail::Transfer*>(user);
  PeerAddress ip{};
  std::uint16_t port = 0;
  bool known = false;
  if (purpose == CURLSOCKTYPE_IPCXN && a->family == AF_INET &&
      a->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    // The IPv4-mapped form, so one check handles both families. sin_addr is already in network
    // byte order, so its bytes copy straight across, while the port needs ntohs.
    ip[10] = ip[11] = 0xFF;
    std::memcpy(ip.data() + 12, &in->sin_addr, 4);
    port = ntohs(in->sin_port);
    known = true;
  } else if (purpose == CURLSOCKTYPE_IPCXN && a->family == AF_INET6 &&
             a->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    std::memcpy(ip.data(), &in6->sin6_addr, 16);
    port = ntohs(in6->sin6_port);
    known = true;
  }
  // An address of another family or purpose is refused without asking the check, which could not
  // be given its bytes.
  if (!known || !t->allowPeer(ip, port)) {
    // curl reports only a failed connection, so this flag lets Exchange name the cause. It may
    // stay set when another address of the host then connects, which is why Exchange looks at
    // success first.
    t->peerRefused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// curl sets up the TLS context of each new connection once its TCP connect is done, right
// before the handshake.
CURLcode OnHandshakeStart(CURL*, void*, void* user) {
  auto* t = static_cast<detail::Transfer*>(user);
  // Must be set before the call below, because the engine's callback computes the handshake's end
  // from it.
  t->handshakeStart = std::chrono::steady_clock::now();
  if (t->onHandshakeStart) t->onHandshakeStart();
  return CURLE_OK;
}

}  // namespace

namespace detail {

runtime::Result<ParsedURL> ParseURL(const std::string& wire) {
  CURLU* u = curl_url();
  // Accepts schemes curl does not know, so that Exchange can refuse them with its own text naming
  // the scheme.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, wire.c_str(), CURLU_NON_SUPPORT_SCHEME);
  ParsedURL out;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) out.scheme = part;
    curl_free(part);
    // Cleared after each free, so that a failed get cannot lead to freeing the previous part
    // twice.
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) out.host = part;
    curl_free(part);
    part = nullptr;
    // The flag fills in the scheme's port when the URL has none: https without a port gives 443.
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out.port = static_cast<std::uint16_t>(std::strtoul(part, nullptr, 10));
    }
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return runtime::Fail(curl_url_strerror(rc));
  out.scheme = utils::ToLowerAscii(out.scheme);
  return out;
}

}  // namespace detail

// Keeps repeated names as separate fields in order of arrival, as Set-Cookie needs.
void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Gives the first match, ignoring letter case. An absent field and an empty one both give an empty
// string; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (utils::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return utils::EqualFoldAscii(f.first, name); });
}

// Affects exchanges that read the setting afterwards; a handle already prepared keeps its file.
void SetTLSCAFile(std::string path) {
  std::lock_guard lock(caMutex);
  CAFileSetting() = std::move(path);
}

std::string TLSCAFile() {
  std::lock_guard lock(caMutex);
  return CAFileSetting();
}

namespace detail {

// Refuses bad input before any handle exists, then sets up the handle, awaits the engine and turns
// curl's result into a response or an error text. The parameters are taken by value because the
// coroutine uses them after its caller has moved on.
boost::asio::awaitable<runtime::Result<Response>> Exchange(Engine& engine, Request req,
                                                           Transport tr) {
  using namespace std::chrono;
  const std::string shown = RedactURL(req.url);
  const std::string op = OpName(req.method);
  auto fail = [&](std::string_view why) {
    return runtime::Fail(fmt::format("{} \"{}\": {}", op, shown, why));
  };

  auto wire = WireURL(req.url);
  if (!wire)
    co_return runtime::Fail(fmt::format("parse \"{}\": {}", shown, wire.error().message()));
  auto parsed = ParseURL(*wire);
  if (!parsed)
    co_return runtime::Fail(fmt::format("parse \"{}\": {}", shown, parsed.error().message()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    co_return fail(fmt::format("unsupported protocol scheme \"{}\"", parsed->scheme));
  }

  // Shared with the engine, so the buffers curl points into outlive this coroutine if it is
  // cancelled in mid-transfer.
  auto t = std::make_shared<Transfer>();
  if (!t->easy) co_return fail("cannot create a request");
  CURL* e = t->easy;

  // Header fields, canonical names; curl's own defaults that the caller did not ask for
  // are switched off ("Name:" removes a field, "Name;" sends it empty).
  // Keys that differ only in letter case are one field: the later key in the map's order
  // replaces the earlier one's value.
  std::vector<std::pair<std::string, std::string_view>> fields;
  // The views in `fields` point into req.header, which must stay unchanged until the lines are
  // built below; curl_slist_append copies each line.
  for (const auto& [k, v] : req.header) {
    if (auto ok = CheckHeaderField(k, v); !ok) co_return runtime::Fail(ok.error());
    std::string name = CanonicalHeaderKey(k);
    auto same = std::find_if(fields.begin(), fields.end(),
                             [&](const auto& f) { return utils::EqualFoldAscii(f.first, name); });
    if (same != fields.end()) {
      same->second = v;
    } else {
      fields.emplace_back(std::move(name), v);
    }
  }
  bool hasContentType = false, hasExpect = false, hasAcceptEncoding = false;
  for (const auto& [name, v] : fields) {
    hasContentType |= name == "Content-Type";
    hasExpect |= name == "Expect";
    hasAcceptEncoding |= name == "Accept-Encoding";
    std::string line = v.empty() ? name + ";" : name + ": " + std::string(v);
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // Without these two lines curl would label a POST body as a URL-encoded form and could hold a
  // larger body back, waiting for a 100 Continue.
  if (!hasContentType) t->headers = curl_slist_append(t->headers, "Content-Type:");
  if (!hasExpect) t->headers = curl_slist_append(t->headers, "Expect:");

  // The effective limit: the context's deadline or the transport's time-out.
  milliseconds limit = tr.timeout;
  bool limitIsDeadline = false;
  if (req.ctx.deadline) {
    // The cast drops fractions, so 0.9 ms left counts as 0 and fails here. Passed on, a 0 would
    // mean no limit at all to curl.
    auto left = duration_cast<milliseconds>(*req.ctx.deadline - steady_clock::now());
    if (left <= milliseconds(0)) co_return fail("context deadline exceeded");
    // A zero time-out means none, so any deadline then wins. With a 4000 ms time-out and 1500 ms
    // left, the limit is 1500 and running out is reported as the deadline.
    if (limit.count() == 0 || left < limit) {
      limit = left;
      limitIsDeadline = true;
    }
  }

  curl_easy_setopt(e, CURLOPT_URL, wire->c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string caFile = tr.caFile.empty() ? TLSCAFile() : tr.caFile;
  if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  if (tr.tlsHandshakeTimeout.count() > 0) {
    // curl's connect limit covers the handshake too: it gets both budgets, and the engine
    // holds the TCP connect and then the handshake to their own limits.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((tr.connectTimeout + tr.tlsHandshakeTimeout).count()));
    // With 5 s to connect and 10 s for the handshake curl gets 15 s, but the engine ends a TCP
    // connect still pending after 5 s.
    t->tcpConnectLimit = tr.connectTimeout;
    // Plain http has no handshake to time, so only the connect limit applies.
    if (parsed->scheme == "https") {
      t->tlsHandshakeLimit = tr.tlsHandshakeTimeout;
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnHandshakeStart);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    }
  } else {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(tr.connectTimeout.count()));
  }
  if (limit.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  // CURL_HTTP_VERSION_2TLS offers HTTP/2 on https only; plain http stays on HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   tr.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // This also turns on curl's decoding. A caller who sends an Accept-Encoding field gets the body
  // as the server encoded it.
  if (!hasAcceptEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (tr.followRedirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  // Loopback is never proxied, as with the usual proxy-from-environment rule.
  if (!tr.proxyFromEnvironment || IsLoopbackHost(parsed->host)) {
    // If this option were left unset, curl would read the proxy variables of the environment
    // itself.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (!tr.reuseConnections) {
    // The first option takes no idle connection from the pool, the second leaves none behind.
    // allowPeer is asked only when a socket is opened, so a reused connection would not pass
    // through it.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!tr.connectTo.empty()) {
    // Empty host and port: every connection of this transfer goes there.
    std::string entry = "::" + tr.connectTo;
    t->connectTo = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connectTo);
  }
  if (tr.allowPeer) {
    t->allowPeer = std::move(tr.allowPeer);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  }

  // Method and body.
  t->body = std::move(req.body);
  // OnBody counts against this, which covers bodies that declare no length.
  t->maxBodyBytes = tr.maxBodyBytes;
  // A declared length past the limit ends the transfer before the body is read.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(tr.maxBodyBytes));
  const std::string& m = req.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && t->body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // The base for every method with a body, and for the rest: PUT is a POST with its name
    // replaced, and so is a GET that carries a body.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (tr.streamBody && !t->body.empty()) {
      // curl was already given the head of this list. Appending keeps that head, since the list
      // holds at least the Content-Type and Expect lines by now.
      t->headers = curl_slist_append(t->headers, "Transfer-Encoding: chunked");
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    } else {
      // curl keeps this pointer instead of copying, so the bytes must stay in t->body until the
      // transfer ends. The explicit size lets a body contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
  }

  auto started = steady_clock::now();
  // By the time this resumes, the engine has taken the handle off its multi handle, so it can be
  // queried here.
  CURLcode rc = co_await engine.Perform(t);
  auto elapsed = duration_cast<milliseconds>(steady_clock::now() - started);

  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t->response.statusCode = static_cast<int>(code);
    // Empty only if OnHeader saw no status line.
    if (t->response.status.empty()) {
      t->response.status = fmt::format("{} {}", code, StatusText(static_cast<int>(code)));
    }
    co_return std::move(t->response);
  }
  // The specific causes come first, because curl's code alone is ambiguous: the engine's phase
  // limits also end with CURLE_OPERATION_TIMEDOUT.
  if (rc == CURLE_ABORTED_BY_CALLBACK) co_return fail("context canceled");
  if (t->phaseTimedOut) co_return fail(t->phaseTimedOut);
  if (t->peerRefused) co_return fail("connection to a refused address");
  if ((rc == CURLE_WRITE_ERROR && t->tooLarge) || rc == CURLE_FILESIZE_EXCEEDED) {
    co_return fail(fmt::format("response body larger than {} bytes", tr.maxBodyBytes));
  }
  // curl uses one code for its connect limit and its total limit. With 5 s to connect and 30 s in
  // all, a stop after 5 s falls through to curl's own text, while one after 30 s, or any when the
  // connect limit is not the shorter, counts as the total.
  if (rc == CURLE_OPERATION_TIMEDOUT && limit.count() > 0 &&
      (tr.connectTimeout >= limit || elapsed >= limit)) {
    if (limitIsDeadline) co_return fail("context deadline exceeded");
    co_return runtime::Fail("timeout");
  }
  // The buffer holds curl's detailed message; when curl wrote none, the code's general text is
  // used.
  co_return fail(t->errbuf[0] ? t->errbuf : curl_easy_strerror(rc));
}

}  // namespace detail

Task<runtime::Result<Response>> Do(Request req, Transport transport) {
  // Not a coroutine itself: the arguments move into Exchange's own frame, so the returned task
  // refers to nothing local here.
  return detail::Exchange(detail::Engine::Shared(), std::move(req), std::move(transport));
}

}  // namespace httpclient
