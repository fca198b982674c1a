// Figures of one load phase: throughput and latency percentiles.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace loginclient {

// Nearest-rank percentile (p in 0..100) of sorted values; 0 for none.
double Percentile(const std::vector<double>& sorted, double p);

struct Figures {
  std::string name;
  std::size_t connections = 0;
  std::size_t ok = 0;
  double seconds = 0;
  std::vector<double> latencyMs;              // of the answered requests
  std::map<std::string, std::size_t> failed;  // by reason
  // CPU time of each of the load tool's threads over the phase, as a share of its wall time
  // (a thread near 1 means the tool itself may be the limit); empty when not measured.
  std::vector<double> toolCpu;

  std::size_t Failed() const;
  // Answered requests per second of the phase's wall time.
  double Rate() const;
  // Sorts the latencies (call once, after the phase).
  void Finish();
  // "login  conns 256  ok 100000  failed 0  25000/s  p50 1.02 ms  p90 ...  p99 ...  max ..."
  // then one line per failure reason, then the tool's CPU per thread.
  std::string Text() const;
};

}  // namespace loginclient
