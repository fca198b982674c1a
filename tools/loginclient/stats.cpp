/*
 * Summarises one load phase as text: counts, rate and latency percentiles. Finish has to run
 * before Text, because Percentile indexes a sorted vector and the maximum is taken as its last
 * element.
 */
#include "tools/loginclient/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace loginclient {

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  p = std::clamp(p, 0.0, 100.0);
  // The rank is p percent of the count, rounded up and counted from 1: p 90 of 4 values gives 3.6,
  // so rank 4 and index 3. For p 0 the rank is 0, and the max below lifts it to 1 so that the
  // index cannot wrap.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

std::size_t Figures::Failed() const {
  std::size_t n = 0;
  for (const auto& [_, c] : failed) n += c;
  return n;
}

double Figures::Rate() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }

void Figures::Finish() { std::sort(latencyMs.begin(), latencyMs.end()); }

std::string Figures::Text() const {
  std::string out = fmt::format(
      "{:<14} conns {:>5}  ok {:>8}  failed {:>6}  {:>9.0f}/s  p50 {:.2f} ms  p90 {:.2f} ms  "
      "p99 {:.2f} ms  max {:.2f} ms  ({:.2f} s)\n",
      name, connections, ok, Failed(), Rate(), Percentile(latencyMs, 50), Percentile(latencyMs, 90),
      Percentile(latencyMs, 99), latencyMs.empty() ? 0.0 : latencyMs.back(), seconds);
  for (const auto& [why, n] : failed) out += fmt::format("{:<14}   failed {:>6}: {}\n", "", n, why);
  if (!toolCpu.empty()) {
    double sum = 0;
    for (double c : toolCpu) sum += c;
    out += fmt::format("{:<14}   loginclient CPU {:.2f} of {} threads, busiest {:.2f}:", "", sum,
                       toolCpu.size(), *std::max_element(toolCpu.begin(), toolCpu.end()));
    for (double c : toolCpu) out += fmt::format(" {:.2f}", c);
    out += "\n";
  }
  return out;
}

}  // namespace loginclient
