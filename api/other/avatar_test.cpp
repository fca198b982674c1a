#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/other/profile.h"
#include "configs/configs.h"
#include "internal/pkg/httpclient/checked.h"
#include "internal/pkg/oss/oss.h"
#include "internal/pkg/runtime/io.h"
#include "tests/support/http_fake.h"
#include "tests/support/test_ca.h"
#include "utils/codec.h"

namespace api::other {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::HttpFake;

// Blocks the calling thread until the coroutine ends, and get() rethrows its exception. It must
// run on the test's thread: blocking an executor thread could keep the coroutine from finishing.
template <class T>
T Await(asio::awaitable<T> task) {
  runtime::Io().Start();
  return asio::co_spawn(runtime::Io().executor(), std::move(task), asio::use_future).get();
}

// Only the leading signature bytes matter to IsAvatarPicture; the rest is filler.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF-body";

class AvatarCopy : public ::testing::Test {
 protected:
  // One object storage for the suite: the process's client is made once, as at start-up.
  static void SetUpTestSuite() {
    // The storage is reached over https, so the test CA has to be in place before the client makes
    // a connection.
    httpclient::SetTLSCAFile(testsupport::TestCA::Shared().caFile());
    storePtr = new HttpFake({.tls = true});
    domain = "127.0.0.1:" + std::to_string(storePtr->port());
    oss::Init("AKID", "s3cret", domain, "bkt");
  }
  static void TearDownTestSuite() {
    delete storePtr;
    storePtr = nullptr;
  }
  void SetUp() override {
    Allow({});
    store.ClearRoutes();
    store.ClearRequests();
    // Uploads succeed by default. Added after ClearRoutes, which would remove it; a test may
    // replace it to make the storage refuse.
    store.Route("*", "*", {.status = 200});
  }
  void TearDown() override {
    httpclient::SetLookupForTest(nullptr);
    SetAvatarWait(4s);
  }
  // Installs a whole EnvOpt, so the storage domain is filled in every time; checkAvatar builds the
  // object's address from it.
  void Allow(std::vector<std::string> nets) {
    configs::EnvOpt o;
    o.AliOss.Domain = domain;
    o.AvatarFetchAllowNetworks = std::move(nets);
    ASSERT_TRUE(configs::Install(o));
  }
  runtime::Result<AvatarChange> Check(const std::string& url, std::int32_t id = 0,
                                      const std::string& old = "") {
    return Await(checkAvatar(1234567, id, url, old));
  }
  // The expected address of the copy: "4567" is the last four digits of the user id 1234567 that
  // Check passes, and the file name is the MD5 of the complete source address.
  static std::string ObjectURL(const std::string& url) {
    return "https://" + domain + "/img/4567/" + utils::Md5Sum(url) + ".jpg";
  }
  static inline HttpFake* storePtr = nullptr;  // the object storage
  static inline std::string domain;
  // Bound when the fixture object is made, once per test, which is after SetUpTestSuite has
  // created the storage.
  HttpFake& store = *storePtr;
  HttpFake source;  // where the pictures are
};

TEST_F(AvatarCopy, OnlyPublicAddressesAreFetched) {
  source.Route("*", "*", {.body = kJpeg});
  // A name that resolves to a private address; every other name as the system resolves it.
  httpclient::SetLookupForTest(
      [](std::string host, std::uint16_t port, httpclient::Context ctx)
          -> asio::awaitable<runtime::Result<std::vector<httpclient::PeerAddress>>> {
        if (host == "private.test") {
          // An IPv4 address in its 16-byte mapped form: ten zero bytes, two of 0xFF, then 10, 0,
          // 0, 1. The middle zeros come from the braces.
          httpclient::PeerAddress ten{};
          ten[10] = ten[11] = 0xFF;
          ten[12] = 10;
          ten[15] = 1;
          co_return std::vector{ten};
        }
        auto system = httpclient::SystemLookup(std::move(host), port, ctx);
        co_return co_await std::move(system);
      });
  const std::string port = std::to_string(source.port());
  struct Case {
    std::string url, refusal;  // a part of the error text
  };
  // The last rows spell loopback in ways the system lookup accepts: 2130706433 is 127 * 2^24 + 1,
  // 0177 is octal and 0x7f hexadecimal for 127, and "127.1" fills the missing bytes with zeros.
  // All must be judged by the resulting address, not by the host text. IPv4-mapped IPv6 addresses
  // are likewise refused and reported as IPv4.
  const Case cases[] = {
      {"httpx://127.0.0.1:" + port + "/a/132", "unsupported protocol scheme \"httpx\""},
      {"http://127.0.0.1:" + port + "/a/132", "address 127.0.0.1 refused"},
      {"http://localhost:" + port + "/a", "refused"},
      {"http://private.test:" + port + "/a", "address 10.0.0.1 refused"},
      {"http://10.0.0.1/a", "address 10.0.0.1 refused"},
      {"http://169.254.169.254/latest/meta-data/", "address 169.254.169.254 refused"},
      {"http://100.100.100.200/latest/meta-data/", "address 100.100.100.200 refused"},
      {"http://0.0.0.0:" + port + "/a", "address 0.0.0.0 refused"},
      {"http://[::1]:" + port + "/a", "address ::1 refused"},
      {"http://[fc00::1]/a", "address fc00::1 refused"},
      {"http://[fd00:ec2::254]/a", "address fd00:ec2::254 refused"},
      {"http://[fe80::1]/a", "address fe80::1 refused"},
      {"http://[::ffff:127.0.0.1]:" + port + "/a", "address 127.0.0.1 refused"},
      {"http://[::ffff:10.0.0.1]/a", "address 10.0.0.1 refused"},
      {"http://2130706433:" + port + "/a", "address 127.0.0.1 refused"},
      {"http://0177.0.0.1:" + port + "/a", "address 127.0.0.1 refused"},
      {"http://0x7f.1:" + port + "/a", "address 127.0.0.1 refused"},
      {"http://127.1:" + port + "/a", "address 127.0.0.1 refused"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().message().starts_with("get error: Get ")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << r.error().message();
  }
  // Counts connections, not requests: a refused address must not even be dialled.
  EXPECT_EQ(source.ConnectionCount(), 0u);
  EXPECT_EQ(store.RequestCount(), 0u);
}

TEST_F(AvatarCopy, NoDownloadForOtherSchemesOrAnExistingCopy) {
  source.Route("*", "*", {.body = kJpeg});
  // With loopback allowed and a good picture served, a download would succeed, so the zero counts
  // at the end show that none was tried.
  Allow({"127.0.0.0/8"});
  const std::string url = source.BaseUrl() + "/a/132";
  struct Case {
    std::string url;
    std::int32_t id;
    std::string old;
    std::int32_t wantID;
    std::string wantURL, wantHD;
  };
  // The last two rows have the same stored copy and differ only in the id: -2 yields an empty
  // change, while -1 yields -2 with the channel's address and its HD form, where "/132" becomes
  // "/0".
  const Case cases[] = {
      {"file:///etc/passwd", 0, "", 0, "", ""},
      {"ftp://127.0.0.1/a.jpg", 0, "", 0, "", ""},
      {"htt", 0, "", 0, "", ""},
      {url, -2, ObjectURL(url), 0, "", ""},
      {url, -1, ObjectURL(url), -2, url, source.BaseUrl() + "/a/0"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.url, c.id, c.old);
    ASSERT_TRUE(r) << c.url << ": " << r.error().message();
    EXPECT_EQ(r->id, c.wantID) << c.url;
    EXPECT_EQ(r->url, c.wantURL) << c.url;
    EXPECT_EQ(r->urlHD, c.wantHD) << c.url;
  }
  EXPECT_EQ(source.RequestCount(), 0u);
  EXPECT_EQ(store.RequestCount(), 0u);
}

TEST_F(AvatarCopy, AllowedSourceStillRefusesWhatIsNoPicture) {
  Allow({"127.0.0.0/8"});
  // Shorter than the 2 s delay of "/slow", so that route runs into the deadline.
  SetAvatarWait(300ms);
  source.Redirect("GET", "/moved", "http://10.0.0.1/a.jpg");
  source.Route("GET", "/big", {.body = kJpeg + std::string((3u << 20) - kJpeg.size(), 'x')});
  // One byte over the limit; the next test stores a picture of exactly the limit, and together
  // they fix the boundary.
  source.Route("GET", "/over", {.body = kJpeg + std::string(kAvatarMaxBytes + 1 - kJpeg.size(), 'x')});
  source.Route("GET", "/html", {.body = "<html><body>not a picture</body></html>"});
  // The length is given because the text contains NUL bytes, which would end it early. It starts
  // with "RIFF" like a WebP file but has "WAVE" at byte 8.
  source.Route("GET", "/wave", {.body = std::string("RIFF\x10\0\0\0WAVEfmt ", 16)});
  source.Route("GET", "/empty", {.body = ""});
  source.Route("GET", "/slow", {.body = kJpeg, .delay = 2s});
  // The body is a valid picture, so the refusal can only come from the status.
  source.Route("GET", "/missing", {.status = 404, .body = kJpeg});
  const std::string base = source.BaseUrl();
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/moved", "get error: 302 Found"},
      {"/big", "get error: Get \"" + base + "/big\": response body larger than 2097152 bytes"},
      {"/over", "get error: Get \"" + base + "/over\": response body larger than 2097152 bytes"},
      {"/html", "get error: not a JPEG, PNG, GIF or WebP picture"},
      {"/wave", "get error: not a JPEG, PNG, GIF or WebP picture"},
      {"/empty", "get error: not a JPEG, PNG, GIF or WebP picture"},
      {"/slow", "get error: Get \"" + base + "/slow\": context deadline exceeded"},
      {"/missing", "get error: 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto r = Check(base + c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(source.RequestCount(), std::size(cases));  // the redirect was not followed
  EXPECT_EQ(store.RequestCount(), 0u);
}

TEST_F(AvatarCopy, PictureIsCopiedUnderTheUsersKey) {
  Allow({"127.0.0.0/8"});
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "png-body";
  const std::string gif = "GIF89a-body";
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  // Exactly kAvatarMaxBytes long, signature included, which must still be accepted.
  const std::string full = kJpeg + std::string(kAvatarMaxBytes - kJpeg.size(), 'j');
  source.Route("GET", "/jpeg/132", {.body = kJpeg});
  source.Route("GET", "/png", {.body = png});
  source.Route("GET", "/gif/46", {.body = gif});
  source.Route("GET", "/webp", {.body = webp});
  source.Route("GET", "/full", {.body = full});
  const std::string base = source.BaseUrl();
  struct Case {
    std::string path, body, hd;
  };
  // The HD address changes only where the path ends in a size, as "/132" or "/46", which becomes
  // "/0"; the others stay as they are.
  const Case cases[] = {
      {"/jpeg/132", kJpeg, base + "/jpeg/0"}, {"/png", png, base + "/png"},
      {"/gif/46", gif, base + "/gif/0"},      {"/webp", webp, base + "/webp"},
      {"/full", full, base + "/full"},
  };
  for (const auto& c : cases) {
    const std::string url = base + c.path;
    // The old address differs from the object's address, which forces a copy.
    auto r = Check(url, 0, "https://old.example/a.jpg");
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->id, -2);
    EXPECT_EQ(r->url, ObjectURL(url));
    EXPECT_EQ(r->urlHD, c.hd);
    // Check returns only after the upload has ended, so the last recorded request belongs to this
    // case.
    auto put = store.Requests().back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/img/4567/" + utils::Md5Sum(url) + ".jpg");
    EXPECT_EQ(put.body, c.body);
    // PNG, GIF and WebP pictures are stored with the same type and ".jpg" name as JPEG ones; their
    // bytes are not converted.
    EXPECT_EQ(put.Header("Content-Type"), "image/jpeg");
    EXPECT_TRUE(put.Header("Authorization").starts_with("OSS AKID:"));
  }
  EXPECT_EQ(store.RequestCount(), std::size(cases));
  // The storage's refusal is the copy's error.
  store.Route("*", "*", {.status = 403, .body = "AccessDenied"});
  const std::string url = base + "/png";
  // No old address is passed, so the picture is fetched and uploaded again although an earlier
  // case has already stored it.
  auto r = Check(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "put object error: OSS错误返回|" + ObjectURL(url) + ":403:AccessDenied");
}

}  // namespace
}  // namespace api::other
