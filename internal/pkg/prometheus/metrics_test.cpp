/*
 * Checks number formatting, name rules, registration and the exact exposition text of the metric
 * families. Most output tests compare whole strings, so a change in label order, escaping or line
 * order shows up at once. The summary test drives time through a fake clock instead of sleeping,
 * and the histogram test uses real threads. The last test feeds a mixed registry to the external
 * promtool and is skipped where that is not installed.
 */
#include "internal/pkg/prometheus/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace prom {
namespace {

using namespace std::chrono_literals;

// Runs `promtool check metrics` on `text`; gives its exit code and output.
std::pair<int, std::string> PromtoolCheck(const std::string& text) {
  // mkstemp replaces the X characters in place, so path must be a writable array. The temporary
  // ofstream below is flushed and closed at the end of its statement, before the command reads the
  // file.
  char path[] = "/tmp/promtool-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  std::ofstream(path) << text;
  close(fd);
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  // pclose returns a wait status rather than the bare exit code; zero still means success, and -1
  // stands for a command that could not be started.
  int rc = p ? pclose(p) : -1;
  std::remove(path);
  return {rc, out};
}

bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

TEST(FormatValue, ShortestFormWithExponentOutsideTheUsualRange) {
  struct Case {
    double v;
    const char* want;
  };
  // Both switches to exponent form are tested from each side: 123456 (exponent 5) stays fixed
  // while 1e6 does not, and 0.0001 (exponent -4) stays fixed while 0.00001 does not.
  const Case cases[] = {{0, "0"},
                        {1, "1"},
                        {12, "12"},
                        {0.5, "0.5"},
                        {-2.25, "-2.25"},
                        {123456, "123456"},
                        {1e6, "1e+06"},
                        {1234567, "1.234567e+06"},
                        {0.0001, "0.0001"},
                        {0.00001, "1e-05"},
                        {0.99, "0.99"},
                        {INFINITY, "+Inf"},
                        {-INFINITY, "-Inf"},
                        {NAN, "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
}

TEST(BuildFQName, LeavesOutEmptyParts) {
  EXPECT_EQ(BuildFQName("ns", "sub", "x"), "ns_sub_x");
  EXPECT_EQ(BuildFQName("", "sub", "x"), "sub_x");
  EXPECT_EQ(BuildFQName("ns", "", "x"), "ns_x");
  EXPECT_EQ(BuildFQName("ns", "sub", ""), "");
}

TEST(Registry, RefusesBadNamesAndDuplicates) {
  Registry r;
  EXPECT_FALSE(r.Register(
      std::make_shared<CounterVec>(Opts{"1ns", "", "x", "h"}, std::vector<std::string>{})));
  EXPECT_FALSE(r.Register(
      std::make_shared<CounterVec>(Opts{"n-s", "", "x", "h"}, std::vector<std::string>{})));
  EXPECT_FALSE(r.Register(
      std::make_shared<CounterVec>(Opts{"", "", "x", "h"}, std::vector<std::string>{"a", "a"})));
  EXPECT_FALSE(r.Register(
      std::make_shared<CounterVec>(Opts{"", "", "x", "h"}, std::vector<std::string>{"a-b"})));
  EXPECT_TRUE(r.Register(
      std::make_shared<CounterVec>(Opts{"ns", "", "x", "h"}, std::vector<std::string>{"a"})));
  // Names are unique across collector types, so a gauge cannot reuse the counter's ns_x. The null
  // function is never called, as nothing is written here.
  EXPECT_FALSE(r.Register(std::make_shared<GaugeFunc>(Opts{"ns", "", "x", "h"}, nullptr)));
}

// Registration and declaration order are deliberately not the output order. The gauge is
// registered second but comes first by name, and error is printed before method. Rows are compared
// by error first, so "false" with zeta precedes "true..." with alpha. The help text and one label
// value also carry characters that need escaping.
TEST(Exposition, HistogramBucketsLabelsAndOrder) {
  Registry r;
  auto h = std::make_shared<HistogramVec>(Opts{"ns", "sub", "lat", "Latency\\ms\nline two"},
                                          std::vector<double>{1, 5, 10},
                                          std::vector<std::string>{"method", "error"});
  auto g = std::make_shared<GaugeFunc>(Opts{"ns", "sub", "a_gauge", "A gauge"}, [] { return 2.5; });
  ASSERT_TRUE(r.Register(h));
  ASSERT_TRUE(r.Register(g));
  h->WithLabelValues({"zeta", "false"}).Observe(1);  // on the bound: le="1"
  h->WithLabelValues({"zeta", "false"}).Observe(7);
  h->WithLabelValues({"alpha", "true\"\\\n"}).Observe(11);
  EXPECT_EQ(r.Exposition(),
            "# HELP ns_sub_a_gauge A gauge\n"
            "# TYPE ns_sub_a_gauge gauge\n"
            "ns_sub_a_gauge 2.5\n"
            "# HELP ns_sub_lat Latency\\\\ms\\nline two\n"
            "# TYPE ns_sub_lat histogram\n"
            "ns_sub_lat_bucket{error=\"false\",method=\"zeta\",le=\"1\"} 1\n"
            "ns_sub_lat_bucket{error=\"false\",method=\"zeta\",le=\"5\"} 1\n"
            "ns_sub_lat_bucket{error=\"false\",method=\"zeta\",le=\"10\"} 2\n"
            "ns_sub_lat_bucket{error=\"false\",method=\"zeta\",le=\"+Inf\"} 2\n"
            "ns_sub_lat_sum{error=\"false\",method=\"zeta\"} 8\n"
            "ns_sub_lat_count{error=\"false\",method=\"zeta\"} 2\n"
            "ns_sub_lat_bucket{error=\"true\\\"\\\\\\n\",method=\"alpha\",le=\"1\"} 0\n"
            "ns_sub_lat_bucket{error=\"true\\\"\\\\\\n\",method=\"alpha\",le=\"5\"} 0\n"
            "ns_sub_lat_bucket{error=\"true\\\"\\\\\\n\",method=\"alpha\",le=\"10\"} 0\n"
            "ns_sub_lat_bucket{error=\"true\\\"\\\\\\n\",method=\"alpha\",le=\"+Inf\"} 1\n"
            "ns_sub_lat_sum{error=\"true\\\"\\\\\\n\",method=\"alpha\"} 11\n"
            "ns_sub_lat_count{error=\"true\\\"\\\\\\n\",method=\"alpha\"} 1\n");
}

TEST(Exposition, EmptyFamiliesAreLeftOut) {
  Registry r;
  ASSERT_TRUE(r.Register(
      std::make_shared<CounterVec>(Opts{"", "", "c", "h"}, std::vector<std::string>{"a"})));
  // WriteAll returns before the header when a family has no children, so not even the HELP and
  // TYPE lines appear.
  EXPECT_EQ(r.Exposition(), "");
}

TEST(Counter, ChildrenPerLabelValues) {
  CounterVec c(Opts{"", "", "c_total", "h"}, {"code"});
  c.WithLabelValues({"200"}).Inc();
  c.WithLabelValues({"200"}).Add(2);
  c.WithLabelValues({"500"}).Inc();
  std::string out;
  c.Write(out);
  EXPECT_EQ(out,
            "# HELP c_total h\n# TYPE c_total counter\n"
            "c_total{code=\"200\"} 3\nc_total{code=\"500\"} 1\n");
}

TEST(Histogram, ConcurrentObservationsAllCount) {
  HistogramVec h(Opts{"", "", "h", "h"}, {1, 10}, {"m"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The child is looked up on every pass, so the threads also race to create "a" and "b"; a
      // second child for the same labels would lose counts. Four threads use each label.
      for (int i = 0; i < 10000; ++i) h.WithLabelValues({t % 2 ? "a" : "b"}).Observe(i % 20);
    });
  }
  for (auto& t : threads) t.join();
  auto a = h.WithLabelValues({"a"}).Cumulative();
  auto b = h.WithLabelValues({"b"}).Cumulative();
  EXPECT_EQ(a.back() + b.back(), 80000u);
  EXPECT_EQ(a[0], 4u * 1000);  // 0 and 1 of every 20
  // Four threads each run 500 rounds of 0 to 19, which add up to 190. The total of 380000 is exact
  // because whole numbers this small add without rounding in a double, whatever the order.
  EXPECT_EQ(h.WithLabelValues({"a"}).Sum(), 4.0 * 500 * 190);
}

TEST(Summary, QuantilesOverTheWindow) {
  // The clock lambda captures this variable by reference, so adding to it moves time for the
  // summary and its children.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  SummaryOpts o{.opts = Opts{"", "", "s", "h"},
                .objectives = {{0.9, 0.01}, {0.5, 0.05}},
                .maxAge = 600s,
                .ageBuckets = 5,
                .clock = [&] { return now; }};
  SummaryVec s(o, {"m"});
  auto& child = s.WithLabelValues({"x"});
  for (int i = 1; i <= 100; ++i) child.Observe(i);
  auto snap = child.Read();
  ASSERT_EQ(snap.quantiles.size(), 2u);
  EXPECT_EQ(snap.quantiles[0], 50);  // objectives are listed in quantile order
  EXPECT_EQ(snap.quantiles[1], 90);
  EXPECT_EQ(snap.count, 100u);

  now += 300s;  // still inside the window
  child.Observe(1000);
  // The window now holds 101 values, so the rank is ceil(0.9 * 101) = 91 and the 91st smallest is
  // 91.
  EXPECT_EQ(child.Read().quantiles[1], 91);
  // Buckets last 120s. After 300s the head had turned twice, so 1000 went into the third bucket.
  // At 700s it has turned three more times and is back at the first bucket, clearing the hundred
  // values there, while 1000 remains.
  now += 400s;  // the first hundred aged out
  snap = child.Read();
  EXPECT_EQ(snap.quantiles[0], 1000);
  EXPECT_EQ(snap.count, 101u);  // sum and count are for all time
  EXPECT_EQ(snap.sum, 5050 + 1000);
  // An hour exceeds the whole window, so Rotate empties all buckets. The quantiles turn to NaN,
  // yet sum and count keep their totals in the output below.
  now += 1h;
  EXPECT_TRUE(std::isnan(child.Read().quantiles[0]));

  std::string out;
  s.Write(out);
  EXPECT_EQ(out,
            "# HELP s h\n# TYPE s summary\n"
            "s{m=\"x\",quantile=\"0.5\"} NaN\ns{m=\"x\",quantile=\"0.9\"} NaN\n"
            "s_sum{m=\"x\"} 6050\ns_count{m=\"x\"} 101\n");
}

TEST(Exposition, AcceptedByPromtool) {
  if (!HavePromtool()) GTEST_SKIP() << "promtool not installed (scripts/setup installs it)";
  Registry r;
  auto c = std::make_shared<CounterVec>(Opts{"ns", "sub", "requests_total", "Requests."},
                                        std::vector<std::string>{"code"});
  // The 1e6 bound puts an exponent into an le value, and the 3e6 observed below falls past it into
  // +Inf only.
  auto h = std::make_shared<HistogramVec>(Opts{"ns", "sub", "latency", "Latency."},
                                          std::vector<double>{0.5, 1, 1e6},
                                          std::vector<std::string>{"m"});
  auto s =
      std::make_shared<SummaryVec>(SummaryOpts{.opts = Opts{"ns", "sub", "quant", "Quantiles."},
                                               .objectives = {{0.5, 0.05}, {0.99, 0.001}}},
                                   std::vector<std::string>{"m"});
  auto g =
      std::make_shared<GaugeFunc>(Opts{"ns", "sub", "inflight", "In flight."}, [] { return 0; });
  for (std::shared_ptr<Collector> x : std::vector<std::shared_ptr<Collector>>{c, h, s, g}) {
    ASSERT_TRUE(r.Register(x));
  }
  c->WithLabelValues({"200"}).Inc();
  h->WithLabelValues({"a\"b"}).Observe(0.25);
  h->WithLabelValues({"c"}).Observe(3e6);
  s->WithLabelValues({"a"}).Observe(4);
  auto [rc, out] = PromtoolCheck(r.Exposition());
  EXPECT_EQ(rc, 0) << out << "\n" << r.Exposition();
}

}  // namespace
}  // namespace prom
