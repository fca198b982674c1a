/*
 * Checks the metrics when Init is given open false. The first Init fixes the state for the whole
 * process, so this test needs a process in which no other Init ran before.
 */
#include <gtest/gtest.h>

#include "internal/pkg/prometheus/prometheus.h"

namespace prom {
namespace {

TEST(Metrics, ClosedRecordsNothingButStillExposesTheGauges) {
  ASSERT_TRUE(InitWithHost("", "svr", "debug", false, [] { return std::string("10.0.0.5"); }));
  ObserveRequestDurationHistogram("loginbyguest", 5);
  ObserveRequestDurationHistogramWithError("loginbyguest", true, 5);
  // The empty namespace adds no prefix, and metrics without any series print not even their HELP
  // lines.
  EXPECT_EQ(Exposition(),
            "# HELP svr_currrently_concurrency Currently handling requests\n"
            "# TYPE svr_currrently_concurrency gauge\n"
            "svr_currrently_concurrency 0\n"
            "# HELP svr_peak_concurrency Peak HTTP requests concurrency\n"
            "# TYPE svr_peak_concurrency gauge\n"
            "svr_peak_concurrency 0\n");
}

TEST(Metrics, InvalidNamespaceIsAnError) {
  // Init already ran in this process; a bad namespace is checked by a fresh registry.
  Registry r;
  // Prometheus metric names may not begin with a digit.
  EXPECT_FALSE(r.Register(std::make_shared<GaugeFunc>(Opts{"9lives", "svr", "g", "h"}, nullptr)));
}

}  // namespace
}  // namespace prom
