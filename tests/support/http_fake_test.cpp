#include "tests/support/http_fake.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <variant>

#include "tests/support/test_ca.h"

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Response = http::response<http::string_body>;

struct Call {
  http::verb method = http::verb::get;
  std::string target = "/";
  std::string body;
  HttpHeaders headers;
  bool chunked = false;
};

// A plain HTTP/1.1 client on one connection: several calls reuse it (keep-alive).
class PlainClient {
 public:
  explicit PlainClient(const HttpFake& fake) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(fake.host()), fake.port()));
  }

  Response Do(const Call& call) {
    http::request<http::string_body> req{call.method, call.target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : call.headers) req.insert(k, v);
    req.body() = call.body;
    if (call.chunked) {
      req.chunked(true);
    } else {
      req.prepare_payload();
    }
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    if (call.method == http::verb::head) parser.skip(true);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// One HTTPS GET that verifies the server certificate against `caFile` for `hostName`.
// The error text when the handshake fails.
std::variant<Response, std::string> HttpsGet(const HttpFake& fake, const std::string& caFile,
                                             const std::string& hostName,
                                             const std::string& target) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(caFile);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  stream.set_verify_callback(asio::ssl::host_name_verification(hostName));
  SSL_set_tlsext_host_name(stream.native_handle(), hostName.c_str());
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address(fake.host()), fake.port()));
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return ec.message();
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, hostName);
  req.keep_alive(false);
  http::write(stream, req);
  beast::flat_buffer buffer;
  Response res;
  http::read(stream, buffer, res);
  return res;
}

TEST(HttpFakeTest, CannedRoutesAndUnknownPath) {
  HttpFake fake;
  fake.Route("GET", "/ping", {.status = 200, .headers = {{"X-Kind", "pong"}}, .body = "pong"});
  fake.Route("POST", "/teapot", {.status = 418, .body = "short and stout"});
  PlainClient client(fake);

  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {http::verb::get, "/ping", 200, "pong"},
      {http::verb::get, "/ping?x=1", 200, "pong"},  // the query does not take part in matching
      {http::verb::post, "/teapot", 418, "short and stout"},
      {http::verb::post, "/ping", 404, "no route"},
      {http::verb::get, "/missing", 404, "no route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = client.Do({.method = c.method, .target = c.target});
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
  }
  EXPECT_EQ(client.Do({.target = "/ping"})["X-Kind"], "pong");
  // All on one connection.
  EXPECT_EQ(fake.ConnectionCount(), 1u);
  EXPECT_EQ(fake.RequestCount(), std::size(cases) + 1);
}

TEST(HttpFakeTest, RecordsRequestsIncludingChunkedBodies) {
  HttpFake fake;
  fake.Route("POST", "/echo", [](const HttpRequest& r) {
    return HttpReply{.status = 201, .headers = {{"Content-Type", "text/plain"}}, .body = r.body};
  });
  PlainClient client(fake);
  Response plain = client.Do({.method = http::verb::post,
                              .target = "/echo?a=1&b=2",
                              .body = "hello",
                              .headers = {{"Content-Type", "application/json"}}});
  EXPECT_EQ(plain.result_int(), 201);
  EXPECT_EQ(plain.body(), "hello");
  Response chunked = client.Do(
      {.method = http::verb::post, .target = "/echo", .body = "chunked body", .chunked = true});
  EXPECT_EQ(chunked.body(), "chunked body");

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/echo?a=1&b=2");
  EXPECT_EQ(requests[0].path, "/echo");
  EXPECT_EQ(requests[0].query, "a=1&b=2");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_EQ(requests[0].Header("X-Absent"), "");
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[1].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(requests[1].body, "chunked body");
  fake.ClearRequests();
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(HttpFakeTest, HeadUsesGetRouteWithoutBody) {
  HttpFake fake;
  fake.Route("GET", "/file", {.body = "0123456789"});
  PlainClient client(fake);
  Response head = client.Do({.method = http::verb::head, .target = "/file"});
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], "10");
  EXPECT_EQ(head.body(), "");
  // The connection is still usable: no stray body bytes were sent.
  EXPECT_EQ(client.Do({.target = "/file"}).body(), "0123456789");
}

TEST(HttpFakeTest, RedirectWildcardAndReplacedRoute) {
  HttpFake fake;
  fake.Redirect("GET", "/old", "/new", 301);
  fake.Route("*", "/any", {.body = "any"});
  fake.Route("GET", "/v", {.body = "first"});
  fake.Route("GET", "/v", {.body = "second"});
  PlainClient client(fake);
  Response moved = client.Do({.target = "/old"});
  EXPECT_EQ(moved.result_int(), 301);
  EXPECT_EQ(moved[http::field::location], "/new");
  EXPECT_EQ(client.Do({.method = http::verb::delete_, .target = "/any"}).body(), "any");
  EXPECT_EQ(client.Do({.target = "/v"}).body(), "second");
}

TEST(HttpFakeTest, HandlerFailureIs500AndCloseEndsConnection) {
  HttpFake fake;
  fake.Route("GET", "/boom",
             [](const HttpRequest&) -> HttpReply { throw std::runtime_error("bad handler"); });
  fake.Route("GET", "/bye", {.body = "bye", .close = true});
  PlainClient client(fake);
  Response boom = client.Do({.target = "/boom"});
  EXPECT_EQ(boom.result_int(), 500);
  EXPECT_EQ(boom.body(), "handler failed: bad handler");
  Response bye = client.Do({.target = "/bye"});
  EXPECT_FALSE(bye.keep_alive());
  EXPECT_THROW(client.Do({.target = "/bye"}), boost::system::system_error);
}

TEST(HttpFakeTest, DelayHoldsOnlyItsOwnConnection) {
  HttpFake fake;
  fake.Route("GET", "/slow", {.body = "slow", .delay = std::chrono::milliseconds(150)});
  fake.Route("GET", "/fast", {.body = "fast"});
  std::optional<std::string> slowBody;
  std::thread slow([&] {
    PlainClient c(fake);
    slowBody = c.Do({.target = "/slow"}).body();
  });
  // Once the slow request is in, a second connection is answered meanwhile.
  EXPECT_TRUE(fake.WaitForRequests(1));
  PlainClient fast(fake);
  EXPECT_EQ(fast.Do({.target = "/fast"}).body(), "fast");
  slow.join();
  EXPECT_EQ(slowBody.value_or("?"), "slow");
  EXPECT_FALSE(fake.WaitForRequests(3, std::chrono::milliseconds(1)));
}

TEST(HttpFakeTest, HttpsVerifiesAgainstTestCA) {
  const TestCA& ca = TestCA::Shared();
  HttpFake fake({.tls = true});
  fake.Route("GET", "/secure", {.body = "secret"});
  EXPECT_TRUE(fake.BaseUrl().starts_with("https://127.0.0.1:"));
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto res = HttpsGet(fake, ca.caFile(), host, "/secure");
    ASSERT_TRUE(std::holds_alternative<Response>(res)) << std::get<std::string>(res);
    EXPECT_EQ(std::get<Response>(res).body(), "secret");
  }
  // A name the certificate does not carry, and a CA that did not sign it, are refused.
  EXPECT_TRUE(
      std::holds_alternative<std::string>(HttpsGet(fake, ca.caFile(), "example.test", "/")));
  TestCA other("another test CA");
  EXPECT_TRUE(
      std::holds_alternative<std::string>(HttpsGet(fake, other.caFile(), "localhost", "/")));
  EXPECT_EQ(fake.Requests().size(), 2u);
}

size_t CurlWrite(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(HttpFakeTest, LibcurlTrustsTheCaFileOnly) {
  HttpFake fake({.tls = true});
  fake.Route("GET", "/c", {.body = "curl ok"});
  auto get = [&](const std::string& caFile, std::string* body) {
    CURL* curl = curl_easy_init();
    std::string url = fake.LocalhostUrl() + "/c";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return rc;
  };
  std::string body;
  EXPECT_EQ(get(TestCA::Shared().caFile(), &body), CURLE_OK);
  EXPECT_EQ(body, "curl ok");
  TestCA other("untrusted CA");
  std::string ignored;
  EXPECT_EQ(get(other.caFile(), &ignored), CURLE_PEER_FAILED_VERIFICATION);
}

TEST(HttpFakeTest, AnswersExpectContinueForLargeBodies) {
  HttpFake fake;
  fake.Route("POST", "/upload",
             [](const HttpRequest& r) { return HttpReply{.body = std::to_string(r.body.size())}; });
  std::string payload(2 * 1024 * 1024, 'x');
  CURL* curl = curl_easy_init();
  std::string url = fake.BaseUrl() + "/upload";
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Expect: 100-continue");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  // Without the interim answer curl would only go on after this long.
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  EXPECT_EQ(body, std::to_string(payload.size()));
  ASSERT_EQ(fake.RequestCount(), 1u);
  EXPECT_EQ(fake.Requests()[0].Header("Expect"), "100-continue");
}

TEST(TestCATest, FilesHoldThePems) {
  TestCA ca;
  for (const auto& [file, pem] :
       {std::pair{ca.caFile(), ca.caPem()}, std::pair{ca.serverCertFile(), ca.serverCertPem()},
        std::pair{ca.serverKeyFile(), ca.serverKeyPem()}}) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, pem) << file;
  }
  EXPECT_TRUE(ca.caPem().starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(ca.serverKeyPem().starts_with("-----BEGIN PRIVATE KEY-----"));
}

}  // namespace
}  // namespace testsupport
