// A small Prometheus registry: counters, gauges read from a function, histograms and
// summaries with label children, and the text exposition format 0.0.4.
//
// Observations are lock-free on an existing child; a child is made (under the family's
// lock) on the first observation of its label values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace prom {

// namespace_subsystem_name with empty parts left out ("" when name is empty).
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);
// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// A sample value as the exposition writes it (shortest form, "+Inf", "-Inf", "NaN").
std::string FormatValue(double v);

struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  std::string FQName() const { return BuildFQName(Namespace, Subsystem, Name); }
};

// One metric family: writes its samples in the text format.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& Name() const = 0;
  virtual std::span<const std::string> LabelNames() const { return {}; }
  // Appends "# HELP", "# TYPE" and the samples; nothing for a family without samples.
  virtual void Write(std::string& out) const = 0;
};

class Registry {
 public:
  // Refuses an invalid name, an invalid label name and a name already registered.
  runtime::Status Register(std::shared_ptr<Collector> c);
  // Every family in name order.
  std::string Exposition() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace detail {

// The children of a family by label values; children never move once made.
template <class Child>
class Children {
 public:
  explicit Children(std::size_t labelCount) : labelCount_(labelCount) {}

  template <class Make>
  Child& Get(std::span<const std::string_view> values, Make&& make);

  // Visits (values, child) in no fixed order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [key, entry] : map_) fn(entry.values, *entry.child);
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<Child> child;
  };
  std::size_t labelCount_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map_;
};

// Label values joined with a byte that cannot occur in UTF-8 text, into a reused buffer.
std::string_view JoinKey(std::span<const std::string_view> values);

template <class Child>
template <class Make>
Child& Children<Child>::Get(std::span<const std::string_view> values, Make&& make) {
  std::string_view key = JoinKey(values);
  {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) return *it->second.child;
  }
  std::unique_lock lock(mu_);
  if (auto it = map_.find(key); it != map_.end()) return *it->second.child;
  Entry e;
  e.values.assign(values.begin(), values.end());
  e.values.resize(labelCount_);
  e.child = make();
  Child& child = *e.child;
  map_.emplace(std::string(key), std::move(e));
  return child;
}

// The shared part of a labelled family.
class Family : public Collector {
 public:
  Family(Opts opts, std::vector<std::string> labelNames, std::string type);
  const std::string& Name() const override { return name_; }
  std::span<const std::string> LabelNames() const override { return labelNames_; }

 protected:
  // Appends `{a="x",b="y"` (labels in name order, no closing brace) for `values`.
  void AppendLabels(std::string& out, const std::vector<std::string>& values) const;
  void AppendHeader(std::string& out) const;
  // Children sorted as the exposition lists them.
  template <class Child>
  std::vector<std::pair<const std::vector<std::string>*, const Child*>> Sorted(
      const Children<Child>& children) const;
  // The header, then writeChild(labels, child) for each child in order; nothing without
  // children.
  template <class Child, class Fn>
  void WriteAll(std::string& out, const Children<Child>& children, Fn&& writeChild) const;

  std::string name_;
  std::string help_;
  std::string type_;
  std::vector<std::string> labelNames_;
  std::vector<std::size_t> order_;  // label indexes in name order
};

}  // namespace detail

class Counter {
 public:
  void Inc() { Add(1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class CounterVec : public detail::Family {
 public:
  CounterVec(Opts opts, std::vector<std::string> labelNames);
  Counter& WithLabelValues(std::span<const std::string_view> values);
  Counter& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  void Write(std::string& out) const override;

 private:
  detail::Children<Counter> children_;
};

// A gauge without labels whose value is read from a function at each scrape.
class GaugeFunc : public Collector {
 public:
  GaugeFunc(Opts opts, std::function<double()> fn);
  const std::string& Name() const override { return name_; }
  void Write(std::string& out) const override;

 private:
  std::string name_;
  std::string help_;
  std::function<double()> fn_;
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>* upperBounds);
  void Observe(double v);
  // Cumulative counts per upper bound, then the +Inf count.
  std::vector<std::uint64_t> Cumulative() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double>* bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one more than bounds: +Inf
  std::atomic<double> sum_{0};
};

class HistogramVec : public detail::Family {
 public:
  // Buckets must be strictly increasing (a trailing +Inf is dropped).
  HistogramVec(Opts opts, std::vector<double> buckets, std::vector<std::string> labelNames);
  Histogram& WithLabelValues(std::span<const std::string_view> values);
  Histogram& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  void Write(std::string& out) const override;

 private:
  std::vector<double> buckets_;
  detail::Children<Histogram> children_;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Quantiles over a sliding window of `maxAge` kept as `ageBuckets` rotating buckets.
// Quantiles are exact ranks over the window, which meets every error objective.
struct SummaryOpts {
  Opts opts;
  std::vector<std::pair<double, double>> objectives;  // quantile, allowed error
  std::chrono::seconds maxAge{600};
  int ageBuckets = 5;
  Clock clock;  // steady_clock::now when empty
};

class Summary {
 public:
  Summary(const SummaryOpts* opts);
  void Observe(double v);
  // The quantiles of the objectives (NaN when the window is empty), sum and count.
  struct Snapshot {
    std::vector<double> quantiles;
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  void Rotate(std::chrono::steady_clock::time_point now) const;

  const SummaryOpts* opts_;
  mutable std::mutex mu_;
  mutable std::vector<std::vector<double>> buckets_;
  mutable std::size_t head_ = 0;
  mutable std::chrono::steady_clock::time_point headExpires_;
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

class SummaryVec : public detail::Family {
 public:
  SummaryVec(SummaryOpts opts, std::vector<std::string> labelNames);
  Summary& WithLabelValues(std::span<const std::string_view> values);
  Summary& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  void Write(std::string& out) const override;

 private:
  SummaryOpts sopts_;
  detail::Children<Summary> children_;
};

}  // namespace prom
