/*
 * Checks the signing helpers on fixed inputs and then the whole upload against a local TLS server.
 * The expected signature is computed by calling OpenSSL directly, so an error in the shared
 * hashing code cannot hide on both sides. In the upload tests a route is set on the fake first,
 * Await runs the coroutine to its end, and the recorded request is then compared with what should
 * have been sent. Each of these tests gets a fresh fake from the fixture.
 */
#include "internal/pkg/oss/oss.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/pkg/runtime/io.h"
#include "tests/support/http_fake.h"
#include "tests/support/test_ca.h"

namespace oss {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpFake;

// Runs the task on the shared executor and blocks the calling thread until the result is there. An
// exception from the coroutine is thrown again by get().
template <class T>
T Await(httpclient::Task<T> task) {
  runtime::Io().Start();
  return boost::asio::co_spawn(runtime::Io().executor(), std::move(task), boost::asio::use_future)
      .get();
}

// HMAC-SHA1 and base64 straight from OpenSSL, apart from the code under test.
std::string ExpectedSignature(const std::string& secret, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  // Large enough: a SHA-1 digest of 20 bytes becomes 28 characters and a NUL.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// Returns null for a missing header, so a test can tell a missing one from an empty one. Names are
// compared without regard to case, as in HTTP.
const testsupport::HttpHeaders::value_type* FindHeader(const testsupport::HttpRequest& r,
                                                       std::string_view name) {
  for (const auto& h : r.headers) {
    if (strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0) return &h;
  }
  return nullptr;
}

TEST(Signing, StringToSignAndSignature) {
  const std::string date = "Tue, 05 Mar 2024 07:08:09 GMT";
  // The two newlines after PUT enclose the empty MD5, and the empty header part adds nothing
  // before the resource.
  EXPECT_EQ(StringToSign("PUT", "", "image/png", date, "", "/b/img/1/x.png"),
            "PUT\n\nimage/png\n" + date + "\n/b/img/1/x.png");
  EXPECT_EQ(Authorization("s3cret", "PUT", "", "image/png", date, "", "/b/img/1/x.png"),
            ExpectedSignature("s3cret", "PUT\n\nimage/png\n" + date + "\n/b/img/1/x.png"));
  // An empty type is an empty line of its own.
  EXPECT_EQ(StringToSign("PUT", "", "", date, "", "/b/img/12/ab"),
            "PUT\n\n\n" + date + "\n/b/img/12/ab");
}

TEST(Signing, HTTPDateIsUTC) {
  // Built from calendar parts as UTC, so the result does not depend on the machine's zone.
  auto t = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 7h + 8min + 9s;
  EXPECT_EQ(HTTPDate(t), "Tue, 05 Mar 2024 07:08:09 GMT");
}

TEST(Signing, TypeByExtensionOfTheLastSegment) {
  struct Case {
    std::string_view key, want;
  };
  // "x/a.tar.gz" yields just ".gz", which the table does not have, and the upper-case ".PNG" must
  // still be found.
  const Case cases[] = {
      {"img/12/ab.jpg", "image/jpeg"}, {"img/12/ab", ""},  {"a.b/c", ""},
      {"x/AB.PNG", "image/png"},       {"x/a.tar.gz", ""}, {"x/a.webp", "image/webp"}};
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(Extension(c.key)), c.want) << c.key;
  EXPECT_EQ(Extension("a.b/c"), "");
  EXPECT_EQ(Extension("d/e.f.jpg"), ".jpg");
}

class PutobjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first request, so that the client accepts the fake's certificate.
    httpclient::SetTLSCAFile(testsupport::TestCA::Shared().caFile());
    // The fake is a member and already exists when SetUp runs, so its port is known here.
    domain = "127.0.0.1:" + std::to_string(fake.port());
  }
  HttpFake fake{{.tls = true}};
  std::string domain;
};

TEST_F(PutobjectTest, SignedPutWithTypeByExtension) {
  fake.Route("PUT", "/img/12/ab.jpg", {.status = 200});
  Oss o("AKID", "s3cret", domain, "bkt");
  auto got = Await(o.Putobject("img/12/ab.jpg", "JPEGDATA"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "https://" + domain + "/img/12/ab.jpg");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, "JPEGDATA");
  // "JPEGDATA" is eight bytes long.
  EXPECT_EQ(r.Header("Content-Length"), "8");
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  // Taken from the request and not from the clock, because the signature covers exactly the text
  // that was sent.
  std::string date = r.Header("Date");
  EXPECT_TRUE(date.ends_with(" GMT")) << date;
  EXPECT_EQ(r.Header("Authorization"),
            "OSS AKID:" +
                ExpectedSignature("s3cret", "PUT\n\nimage/jpeg\n" + date + "\n/bkt/img/12/ab.jpg"));
  // The secret may take part in the signature but must not appear in any header value.
  for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find("s3cret"), std::string::npos) << k;
}

TEST_F(PutobjectTest, EmptyTypeIsSentAndSigned) {
  fake.Route("PUT", "/img/12/ab", {.status = 200});
  Oss o("AKID", "s3cret", domain, "bkt");
  ASSERT_TRUE(Await(o.Putobject("img/12/ab", "x")));
  auto r = fake.Requests().at(0);
  // Looked up by FindHeader to show that the header is sent with an empty value and not left out.
  auto* ct = FindHeader(r, "Content-Type");
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(ct->second, "");
  EXPECT_EQ(r.Header("Authorization"),
            "OSS AKID:" +
                ExpectedSignature("s3cret", "PUT\n\n\n" + r.Header("Date") + "\n/bkt/img/12/ab"));
  // A given type wins over the extension.
  fake.Route("PUT", "/y.jpg", {.status = 200});
  ASSERT_TRUE(Await(o.Putobject("y.jpg", "x", "image/png")));
  // Index 1, since this is the second request to the same fake.
  EXPECT_EQ(fake.Requests().at(1).Header("Content-Type"), "image/png");
}

TEST_F(PutobjectTest, KeySegmentsEscapedOnTheWireRawInTheSignature) {
  // The space becomes %20 and the three UTF-8 bytes of the character become %E5%A4%B4, while the
  // slash stays.
  fake.Route("PUT", "/a%20b/%E5%A4%B4.png", {.status = 200});
  Oss o("AKID", "s3cret", domain, "bkt");
  auto got = Await(o.Putobject("a b/头.png", "p"));
  ASSERT_TRUE(got) << got.error().message();
  auto r = fake.Requests().at(0);
  EXPECT_EQ(r.target, "/a%20b/%E5%A4%B4.png");
  // The signature is over the key as the caller gave it, not over the escaped path.
  EXPECT_EQ(r.Header("Authorization"),
            "OSS AKID:" + ExpectedSignature("s3cret", "PUT\n\nimage/png\n" + r.Header("Date") +
                                                          "\n/bkt/a b/头.png"));
}

TEST_F(PutobjectTest, RefusalCarriesTheServiceAnswer) {
  fake.Route("PUT", "/img/1/x.png", {.status = 403, .body = "AccessDenied"});
  Oss o("AKID", "s3cret", domain, "bkt");
  auto got = Await(o.Putobject("img/1/x.png", "p"));
  ASSERT_FALSE(got);
  // Address, status and body are joined by colons, so the service's own reason reaches the caller.
  EXPECT_EQ(got.error().message(),
            "OSS错误返回|https://" + domain + "/img/1/x.png:403:AccessDenied");
}

TEST_F(PutobjectTest, SlowServiceTimesOutAfterTwoSeconds) {
  // The answer comes after three seconds, one more than the request allows.
  fake.Route("PUT", "/slow.png", {.status = 200, .delay = 3s});
  Oss o("AKID", "s3cret", domain, "bkt");
  auto got = Await(o.Putobject("slow.png", "p"));
  ASSERT_FALSE(got);
  // The message comes from the HTTP client and is passed on unchanged.
  EXPECT_EQ(got.error().message(),
            "Put \"https://" + domain + "/slow.png\": context deadline exceeded");
}

TEST_F(PutobjectTest, InitStoresTheProcessClient) {
  // Holds as long as nothing has called Init earlier in this process; the other tests here build
  // their own Oss for that reason.
  EXPECT_EQ(Obj().domain(), "");
  Init("AKID", "s3cret", domain, "bkt");
  EXPECT_EQ(Obj().domain(), domain);
  EXPECT_EQ(Obj().bucket(), "bkt");
}

}  // namespace
}  // namespace oss
