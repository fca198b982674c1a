/*
 * Runs GetChecked, the peer check of a plain Do, and the system lookup against servers on
 * loopback, comparing exact error texts and counting what reached the server. Each fetch is a
 * coroutine started on the shared runtime while the test thread blocks on its future. The fixture
 * installs the test CA before each test and puts the system resolver back afterwards, because both
 * settings are global. Tests that need host names install their own lookup first, and the address
 * check they fetch with admits one loopback address.
 */
#include "internal/pkg/httpclient/checked.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <map>
#include <thread>

#include "internal/pkg/runtime/io.h"
#include "tests/support/http_fake.h"
#include "tests/support/test_ca.h"

namespace httpclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::HttpFake;

// Blocks the calling thread on the future, so it must not be called from a thread the runtime
// needs to finish the task.
template <class T>
T Await(Task<T> task) {
  runtime::Io().Start();
  return asio::co_spawn(runtime::Io().executor(), std::move(task), asio::use_future).get();
}

// Folds body and error into one string so a table can compare both; the "<ok: " mark keeps a body
// from passing for an error text.
std::string Outcome(const runtime::Result<std::string>& r) {
  return r ? "<ok: " + *r + ">" : r.error().message();
}

PeerAddress Addr(std::string_view text) {
  PeerAddress out{};
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  EXPECT_FALSE(ec) << text;
  if (a.is_v4()) {
    out[10] = out[11] = 0xFF;
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin() + 12);
  } else {
    out = a.to_v6().to_bytes();
  }
  return out;
}

// Names the test resolves itself; the system resolver never knows them.
void FakeNames(std::map<std::string, std::vector<std::string>> names) {
  // The map is captured by value, since the lookup runs after this function has returned.
  SetLookupForTest([names](std::string host, std::uint16_t, Context)
                       -> Task<runtime::Result<std::vector<PeerAddress>>> {
    auto it = names.find(host);
    if (it == names.end()) co_return runtime::Fail("lookup " + host + ": no such host");
    std::vector<PeerAddress> out;
    for (const auto& t : it->second) out.push_back(Addr(t));
    co_return out;
  });
}

class CheckedGet : public ::testing::Test {
 protected:
  void SetUp() override { SetTLSCAFile(testsupport::TestCA::Shared().caFile()); }
  void TearDown() override { SetLookupForTest(nullptr); }
  // Admits 127.0.0.1 only.
  static bool OnlyLoopbackOne(const PeerAddress& a) { return a == Addr("127.0.0.1"); }
  runtime::Result<std::string> Fetch(const std::string& url, std::size_t max = 1024,
                                     std::chrono::milliseconds wait = 5s) {
    return Await(GetChecked(Context::WithTimeout(wait), url, &OnlyLoopbackOne, max));
  }
  HttpFake fake;
};

TEST_F(CheckedGet, AddressesAreCheckedBeforeAnyConnection) {
  fake.Route("GET", "/a", {.body = "pic"});
  const std::string port = std::to_string(fake.port());
  // In mixed.test the admitted address comes first, so the case fails if only the first address is
  // checked.
  FakeNames({{"pinned.test", {"127.0.0.1"}},
             {"mixed.test", {"127.0.0.1", "10.0.0.1"}},
             {"private.test", {"10.0.0.1"}}});
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/a", "<ok: pic>"},
      // The connection goes to the checked address: curl itself cannot resolve the name.
      {"http://pinned.test:" + port + "/a", "<ok: pic>"},
      {"http://mixed.test:" + port + "/a",
       "Get \"http://mixed.test:" + port + "/a\": address 10.0.0.1 refused"},
      {"http://private.test:" + port + "/a",
       "Get \"http://private.test:" + port + "/a\": address 10.0.0.1 refused"},
      {"http://[::1]:" + port + "/a", "Get \"http://[::1]:" + port + "/a\": address ::1 refused"},
      {"http://unknown.test/a", "Get \"http://unknown.test/a\": lookup unknown.test: no such host"},
      {"ftp://127.0.0.1:" + port + "/a",
       "Get \"ftp://127.0.0.1:" + port + "/a\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(Fetch(c.url)), c.want) << c.url;
  // Only the first two cases may reach the server; the refused, unknown and non-HTTP ones end
  // earlier.
  EXPECT_EQ(fake.RequestCount(), 2u);
}

TEST_F(CheckedGet, PeerCheckGuardsEveryConnection) {
  // Whatever the URL's host resolves to, a connection to an address the check refuses is
  // never made.
  fake.Route("GET", "/a", {.body = "pic"});
  // Goes through Do, without GetChecked's lookup, so that only the transport's own check can stop
  // the connection.
  Transport tr;
  tr.allowPeer = [](const PeerAddress&, std::uint16_t) { return false; };
  Request req("GET", fake.BaseUrl() + "/a");
  auto r = Await(Do(std::move(req), tr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + fake.BaseUrl() + "/a\": connection to a refused address");
  EXPECT_EQ(fake.ConnectionCount(), 0u);
}

TEST_F(CheckedGet, NoRedirectsCappedBodyAndDeadline) {
  fake.Redirect("GET", "/moved", "http://10.0.0.1/a");
  fake.Route("GET", "/full", {.body = std::string(1024, 'x')});
  // One byte over the cap, while /full is exactly at it: the limit is inclusive.
  fake.Route("GET", "/big", {.body = std::string(1025, 'x')});
  fake.Route("GET", "/slow", {.body = "late", .delay = 2s});
  fake.Route("GET", "/gone", {.status = 404, .body = "no"});
  const std::string base = fake.BaseUrl();
  EXPECT_EQ(Outcome(Fetch(base + "/moved")), "302 Found");
  EXPECT_EQ(Fetch(base + "/full").value().size(), 1024u);
  EXPECT_EQ(Outcome(Fetch(base + "/big")),
            "Get \"" + base + "/big\": response body larger than 1024 bytes");
  // The 200 ms deadline ends well before the server's 2 s delay.
  EXPECT_EQ(Outcome(Fetch(base + "/slow", 1024, 200ms)),
            "Get \"" + base + "/slow\": context deadline exceeded");
  EXPECT_EQ(Outcome(Fetch(base + "/gone")), "404 Not Found");
  EXPECT_EQ(fake.RequestCount(), 5u);  // the redirect's target was never asked
}

TEST_F(CheckedGet, EndlessBodyIsReadOnlyUpToTheCap) {
  // A chunked body without a declared length, sent until the client stops reading.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens from here on, so a client that
  // connects before accept runs is queued.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::size_t sent = 0;
  // 256 MiB bounds the server's loop, so the test ends even if the client reads on for good.
  constexpr std::size_t kLimit = 256u << 20;
  std::thread server([&] {
    asio::ip::tcp::socket sock(io);
    acceptor.accept(sock);
    asio::streambuf request;
    boost::system::error_code ec;
    asio::read_until(sock, request, "\r\n\r\n", ec);
    asio::write(sock, asio::buffer(std::string_view(
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")), ec);
    // The chunk size line is hexadecimal: 10000 is 65536, the length of the data that follows.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    while (!ec && sent < kLimit) sent += asio::write(sock, asio::buffer(chunk), ec);
  });
  // The cap is 1 MiB, which is 16 chunks; data from the 17th crosses it.
  auto r = Fetch("http://127.0.0.1:" + std::to_string(port) + "/a", 1u << 20);
  {
    // Ends the server's wait should the client never have connected.
    asio::ip::tcp::socket nudge(io);
    boost::system::error_code ignored;
    nudge.connect({asio::ip::make_address("127.0.0.1"), port}, ignored);
  }
  // The server thread writes the plain variable `sent`, so it may be read only after the join.
  server.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:" + std::to_string(port) +
                                     "/a\": response body larger than 1048576 bytes");
  EXPECT_LT(sent, kLimit);  // the client closed the connection instead of reading on
}

TEST_F(CheckedGet, HttpsVerifiesTheNameOfThePinnedHost) {
  HttpFake tls({.tls = true});
  tls.Route("GET", "/a", {.body = "pic"});
  const std::string port = std::to_string(tls.port());
  // The certificate names localhost and 127.0.0.1, not other.test.
  FakeNames({{"localhost", {"127.0.0.1"}}, {"other.test", {"127.0.0.1"}}});
  EXPECT_EQ(Outcome(Fetch("https://localhost:" + port + "/a")), "<ok: pic>");
  auto r = Fetch("https://other.test:" + port + "/a");
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the rest of the text is worded by curl and its TLS
  // library.
  EXPECT_TRUE(r.error().message().starts_with("Get \"https://other.test:" + port + "/a\": "))
      << r.error().message();
  // SetUp installed a different CA, so this server's certificate chain must fail to verify.
  testsupport::TestCA stranger("stranger CA");
  HttpFake untrusted({.tls = true, .ca = &stranger});
  untrusted.Route("GET", "/a", {.body = "pic"});
  EXPECT_FALSE(Fetch(untrusted.BaseUrl() + "/a"));
}

TEST_F(CheckedGet, SystemLookupFindsLoopbackNames) {
  auto found = Await(SystemLookup("localhost", 80, Context::WithTimeout(5s)));
  ASSERT_TRUE(found) << found.error().message();
  // Searches the whole list, since localhost may also give ::1 and the order is the resolver's.
  EXPECT_NE(std::find(found->begin(), found->end(), Addr("127.0.0.1")), found->end());
  // A mapped address has the same 16 bytes as the plain IPv4 one, so it prints in dotted form.
  EXPECT_EQ(AddressText(Addr("::ffff:10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(AddressText(Addr("fc00::1")), "fc00::1");
}

}  // namespace
}  // namespace httpclient
