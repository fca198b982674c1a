/*
 * Checks the helpers, the exact exposition text, allocation-free recording and the split by error
 * label. The Metrics tests share the one process-wide registry and build on each other: the first
 * needs a process without an earlier Init, and the later ones use the series and label values it
 * leaves behind. A replaced global operator new counts allocations for the whole program.
 */
#include "internal/pkg/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>

// Counts allocations, to show the hot path makes none.
static std::atomic<long> allocations{0};
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure, so a zero size asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both forms of delete have to be replaced to hand it back to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace prom {
namespace {

TEST(Valid, KeepsAsciiLettersAndDigits) {
  EXPECT_EQ(Valid("login-svr_1"), "loginsvr1");
  EXPECT_EQ(Valid("登录 svr!"), "svr");
  EXPECT_EQ(Valid(""), "");
}

TEST(OutboundIPv4, FallsBackToLoopback) {
  // Text that does not parse as an address returns before a socket is opened.
  EXPECT_EQ(OutboundIPv4("not an address"), "127.0.0.1");
  EXPECT_EQ(OutboundIPv4("127.0.0.1"), "127.0.0.1");  // the route to loopback is loopback
}

// One process, one Init: these run in order.
TEST(Metrics, OneObservationExposedByteForByte) {
  // No State is published yet, so the text is empty rather than a list of zero metrics.
  EXPECT_EQ(Exposition(), "");
  ObserveRequestDurationHistogram("before", 1);  // before Init: nothing
  ASSERT_TRUE(InitWithHost("loginsvr", "login-svr_1", "release", true,
                           [] { return std::string("10.0.0.5"); }));
  // A second Init with other values changes nothing.
  ASSERT_TRUE(InitWithHost("other", "x", "debug", false, [] { return std::string("1.1.1.1"); }));

  const std::string gauges =
      "# HELP loginsvr_loginsvr1_currrently_concurrency Currently handling requests\n"
      "# TYPE loginsvr_loginsvr1_currrently_concurrency gauge\n"
      "loginsvr_loginsvr1_currrently_concurrency 0\n"
      "# HELP loginsvr_loginsvr1_peak_concurrency Peak HTTP requests concurrency\n"
      "# TYPE loginsvr_loginsvr1_peak_concurrency gauge\n"
      "loginsvr_loginsvr1_peak_concurrency 0\n";
  // Init alone creates no labelled series, so only the two gauges appear.
  EXPECT_EQ(Exposition(), gauges);

  ObserveRequestDurationHistogram("loginbyusername", 12);
  // The exposition sorts labels by name, unlike the order in which Observe passes them.
  const std::string labels =
      "error=\"false\",host=\"10.0.0.5\",method=\"loginbyusername\",mode=\"release\","
      "server=\"loginsvr1\"";
  std::string want = gauges +
                     "# HELP loginsvr_loginsvr1_request_duration 请求延迟，单位ms; "
                     "server-服务名称, mode-运行模式, method-请求接口, host-主机ip\n"
                     "# TYPE loginsvr_loginsvr1_request_duration histogram\n";
  const char* bounds[] = {"1",   "5",   "10",   "50",   "100",  "200", "300",
                          "400", "500", "1000", "2000", "5000", "+Inf"};
  // The value 12 lies above the first three bounds 1, 5 and 10, so those stay 0; from 50 up to
  // +Inf each cumulative bucket holds 1.
  for (int i = 0; i < 13; ++i) {
    want += "loginsvr_loginsvr1_request_duration_bucket{" + labels + ",le=\"" + bounds[i] + "\"} " +
            (i < 3 ? "0" : "1") + "\n";
  }
  want += "loginsvr_loginsvr1_request_duration_sum{" + labels + "} 12\n";
  want += "loginsvr_loginsvr1_request_duration_count{" + labels + "} 1\n";
  EXPECT_EQ(Exposition(), want);
}

TEST(Metrics, RepeatedObservationsAllocateNothing) {
  // The first observation of a label set creates its series and may allocate, so it happens before
  // counting starts. The loginbyusername series already exists from the test before.
  ObserveRequestDurationHistogramWithError("loginbyother", true, 7);
  long before = allocations.load();
  for (int i = 0; i < 1000; ++i) {
    ObserveRequestDurationHistogram("loginbyusername", i);
    ObserveRequestDurationHistogramWithError("loginbyother", true, i);
  }
  EXPECT_EQ(allocations.load() - before, 0);
}

TEST(Metrics, ErrorAndSuccessAreSeparateSeries) {
  // A default Status is a success and an empty optional means no error, so 3 and 6000 count under
  // "false" and 4000 under "true".
  ObserveRequestDurationHistogramWithError("tp_verify_wechat", runtime::Status(), 3);
  ObserveRequestDurationHistogramWithError("tp_verify_wechat",
                                           runtime::Status(runtime::Fail("refused")), 4000);
  ObserveRequestDurationHistogramWithError("tp_verify_wechat", std::optional<runtime::Error>(),
                                           6000);
  std::string text = Exposition();
  // Returns the text between the series key and the end of its line, or "absent" when the series
  // was never created.
  auto countOf = [&](const std::string& error) {
    std::string key = "loginsvr_loginsvr1_request_duration_count{error=\"" + error +
                      "\",host=\"10.0.0.5\",method=\"tp_verify_wechat\",mode=\"release\","
                      "server=\"loginsvr1\"} ";
    auto at = text.find(key);
    return at == std::string::npos
               ? std::string("absent")
               : text.substr(at + key.size(), text.find('\n', at) - at - key.size());
  };
  EXPECT_EQ(countOf("false"), "2");
  EXPECT_EQ(countOf("true"), "1");
  // Both series of this method have exactly one value within 5000: 4000 under "true", and 3 but
  // not 6000 under "false".
  EXPECT_NE(text.find("le=\"5000\"} 1\n"), std::string::npos);

  // Comes after the checks above, so those run even where the tool is not installed.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed (scripts/setup installs it)";
  }
  // mkstemp writes the chosen name into this array, so it must be writable and not a pointer to a
  // literal.
  char path[] = "/tmp/prom-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The temporary stream is closed at the end of the statement, so the text is on file before
  // promtool reads it.
  std::ofstream(path) << text;
  close(fd);
  std::string cmd = std::string("promtool check metrics < ") + path + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  // Removed before the check, so a failed check leaves no file behind.
  std::remove(path);
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace
}  // namespace prom
