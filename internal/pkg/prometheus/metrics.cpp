/*
 * Keeps metric values in memory and renders them as Prometheus text. Callers obtain a child
 * through WithLabelValues and update it directly; Registry::Exposition later has the registered
 * families append their samples to one string. Labelled families share one path: WriteAll sorts
 * the children, builds each child's label text and passes both to a callback that emits lines
 * through AppendSample. Histogram and Summary children hold a raw pointer to bounds or options
 * owned by their family, so the family must outlive them.
 */
#include "internal/pkg/prometheus/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <set>

namespace prom {
namespace {

// A raw newline would end the line early, so it and the backslash are escaped everywhere. Double
// quotes matter only in label values, which are themselves quoted.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// "# HELP name help" and "# TYPE name type" lines.
void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view help,
                        std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Stricter than metric names: no colon is allowed, and a leading "__" is refused because
// Prometheus reserves it for internal labels.
bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem}) {
    if (part.empty()) continue;
    out += part;
    out += '_';
  }
  out += name;
  return out;
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The shortest text that reads back as v; exponent form below 1e-4 and from 1e6 on.
std::string FormatValue(double v) {
  // NaN and the infinities must leave here, because to_chars writes them without the exponent that
  // the parsing below looks for.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  int exp = 0;
  std::string_view e = text.substr(text.find('e') + 1);
  // from_chars does not accept a leading plus sign, so it is skipped. For 1234567 the text is
  // "1.234567e+06" and exp becomes 6, which selects the exponent form.
  std::from_chars(e.data() + (e.front() == '+' ? 1 : 0), e.data() + e.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(text);
  // This overwrites the characters that text points to, so text must not be used afterwards. The
  // exponent check above keeps the fixed form well within buf.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

runtime::Status Registry::Register(std::shared_ptr<Collector> c) {
  if (!IsValidMetricName(c->Name())) {
    return runtime::Fail(fmt::format("\"{}\" is not a valid metric name", c->Name()));
  }
  std::set<std::string_view> seen;
  for (const auto& l : c->LabelNames()) {
    if (!IsValidLabelName(l)) {
      return runtime::Fail(
          fmt::format("\"{}\" is not a valid label name for metric \"{}\"", l, c->Name()));
    }
    if (!seen.insert(l).second) {
      return runtime::Fail(
          fmt::format("duplicate label name \"{}\" in metric \"{}\"", l, c->Name()));
    }
  }
  // The search and the push_back share one lock, so two threads registering the same name cannot
  // both succeed.
  std::lock_guard lock(mu_);
  for (const auto& have : collectors_) {
    if (have->Name() == c->Name()) {
      return runtime::Fail(
          fmt::format("duplicate metrics collector registration attempted: \"{}\"", c->Name()));
    }
  }
  collectors_.push_back(std::move(c));
  return runtime::Ok();
}

std::string Registry::Exposition() const {
  std::vector<std::shared_ptr<Collector>> all;
  {
    // Only the pointers are copied under the lock. The families are written without it, so a slow
    // gauge function does not hold up Register.
    std::lock_guard lock(mu_);
    all = collectors_;
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  std::string out;
  for (const auto& c : all) c->Write(out);
  return out;
}

namespace detail {

// The view refers to a per-thread buffer and lasts until the next call on the same thread, so
// Children::Get copies it when inserting. Ending each value with the separator keeps {"a", "bc"}
// and {"ab", "c"} apart.
std::string_view JoinKey(std::span<const std::string_view> values) {
  thread_local std::string key;
  key.clear();
  for (std::string_view v : values) {
    key += v;
    key += '\xff';
  }
  return key;
}

Family::Family(Opts opts, std::vector<std::string> labelNames, std::string type)
    : name_(opts.FQName()),
      help_(std::move(opts.Help)),
      type_(std::move(type)),
      labelNames_(std::move(labelNames)),
      order_(labelNames_.size()) {
  // Labels {"method", "error"} give order_ {1, 0}. The names themselves stay in declaration order,
  // because callers pass their values in that order.
  std::iota(order_.begin(), order_.end(), 0);
  std::sort(order_.begin(), order_.end(),
            [&](std::size_t a, std::size_t b) { return labelNames_[a] < labelNames_[b]; });
}

void Family::AppendHeader(std::string& out) const { AppendFamilyHeader(out, name_, help_, type_); }

// Needs one value per label name, which Children::Get ensures by resizing. AppendSample closes the
// brace, since it may still add le or quantile.
void Family::AppendLabels(std::string& out, const std::vector<std::string>& values) const {
  out += '{';
  bool first = true;
  for (std::size_t i : order_) {
    if (!first) out += ',';
    first = false;
    out += labelNames_[i];
    out += "=\"";
    AppendEscaped(out, values[i], true);
    out += '"';
  }
}

template <class Child>
std::vector<std::pair<const std::vector<std::string>*, const Child*>> Family::Sorted(
    const Children<Child>& children) const {
  std::vector<std::pair<const std::vector<std::string>*, const Child*>> all;
  // The pointers outlive the lock taken by ForEach: unordered_map elements do not move on a
  // rehash, and Children never erases an entry.
  children.ForEach(
      [&](const std::vector<std::string>& v, const Child& c) { all.emplace_back(&v, &c); });
  std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
    for (std::size_t i : order_) {
      if ((*a.first)[i] != (*b.first)[i]) return (*a.first)[i] < (*b.first)[i];
    }
    return false;
  });
  return all;
}

template <class Child, class Fn>
void Family::WriteAll(std::string& out, const Children<Child>& children, Fn&& writeChild) const {
  auto all = Sorted(children);
  if (all.empty()) return;
  AppendHeader(out);
  for (const auto& [values, child] : all) {
    std::string labels;
    if (!labelNames_.empty()) AppendLabels(labels, *values);
    writeChild(labels, *child);
  }
}

// One sample line: name+suffix, the labels (plus an extra one) and the value.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  std::string_view labels, std::string_view extraName, std::string_view extraValue,
                  double v) {
  out += name;
  out += suffix;
  // Labels {m="x" with an extra quantile of 0.5 become {m="x",quantile="0.5"}; an extra le of 1
  // alone becomes {le="1"}; with neither, no braces appear. extraValue is written unescaped, so it
  // must not need escaping.
  if (!labels.empty() || !extraName.empty()) {
    if (labels.empty()) {
      out += '{';
    } else {
      out += labels;
      if (!extraName.empty()) out += ',';
    }
    if (!extraName.empty()) {
      out += extraName;
      out += "=\"";
      out += extraValue;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(v);
  out += '\n';
}

}  // namespace detail

// Counter family.

CounterVec::CounterVec(Opts opts, std::vector<std::string> labelNames)
    : Family(std::move(opts), std::move(labelNames), "counter"), children_(labelNames_.size()) {}

Counter& CounterVec::WithLabelValues(std::span<const std::string_view> values) {
  return children_.Get(values, [] { return std::make_unique<Counter>(); });
}

void CounterVec::Write(std::string& out) const {
  WriteAll(out, children_, [&](const std::string& labels, const Counter& c) {
    detail::AppendSample(out, name_, "", labels, "", "", c.Value());
  });
}

// Gauge read from a function.

GaugeFunc::GaugeFunc(Opts opts, std::function<double()> fn)
    : name_(opts.FQName()), help_(std::move(opts.Help)), fn_(std::move(fn)) {}

// There are no children to look up, so one sample is written even if nothing was recorded, with 0
// when fn_ is empty.
void GaugeFunc::Write(std::string& out) const {
  AppendFamilyHeader(out, name_, help_, "gauge");
  out += name_;
  out += ' ';
  out += FormatValue(fn_ ? fn_() : 0);
  out += '\n';
}

// Histogram.

Histogram::Histogram(const std::vector<double>* upperBounds)
    : bounds_(upperBounds),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(upperBounds->size() + 1)) {}

void Histogram::Observe(double v) {
  auto it = std::lower_bound(bounds_->begin(), bounds_->end(), v);  // first bound >= v
  // With bounds 1, 5 and 10, a value of 1 goes to slot 0, 7 to slot 2 and 11 to slot 3, past the
  // last bound. Slots count only their own range; Cumulative adds them up.
  counts_[it - bounds_->begin()].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::Cumulative() const {
  std::vector<std::uint64_t> out(bounds_->size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

HistogramVec::HistogramVec(Opts opts, std::vector<double> buckets,
                           std::vector<std::string> labelNames)
    : Family(std::move(opts), std::move(labelNames), "histogram"),
      buckets_(std::move(buckets)),
      children_(labelNames_.size()) {
  // Write adds the +Inf line itself, so a kept +Inf bound would appear twice. This must happen
  // before a child exists, because children size their slots from buckets_.
  if (!buckets_.empty() && std::isinf(buckets_.back()) && buckets_.back() > 0) buckets_.pop_back();
}

Histogram& HistogramVec::WithLabelValues(std::span<const std::string_view> values) {
  return children_.Get(values, [this] { return std::make_unique<Histogram>(&buckets_); });
}

void HistogramVec::Write(std::string& out) const {
  WriteAll(out, children_, [&](const std::string& labels, const Histogram& h) {
    auto counts = h.Cumulative();
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      detail::AppendSample(out, name_, "_bucket", labels, "le", FormatValue(buckets_[i]),
                           static_cast<double>(counts[i]));
    }
    detail::AppendSample(out, name_, "_bucket", labels, "le", "+Inf",
                         static_cast<double>(counts.back()));
    detail::AppendSample(out, name_, "_sum", labels, "", "", h.Sum());
    // Taken from the same snapshot as the +Inf bucket, so the two agree even while other threads
    // are observing.
    detail::AppendSample(out, name_, "_count", labels, "", "", static_cast<double>(counts.back()));
  });
}

// Summary.

Summary::Summary(const SummaryOpts* opts)
    : opts_(opts), buckets_(static_cast<std::size_t>(std::max(1, opts->ageBuckets))) {
  auto now = opts_->clock ? opts_->clock() : std::chrono::steady_clock::now();
  // Each bucket covers an equal share of maxAge: 600s over 5 buckets gives 120s. The constructor's
  // minimum of one bucket prevents division by zero.
  headExpires_ = now + opts_->maxAge / static_cast<int>(buckets_.size());
}

// Advances head_ once per elapsed width and clears the bucket it enters, which holds the oldest
// values. The caller must hold mu_. It is const over mutable state because Read must expire values
// too. With 5 buckets of 120s, a value drops out 480s to 600s after it arrived, depending on how
// far its bucket's turn had run.
void Summary::Rotate(std::chrono::steady_clock::time_point now) const {
  auto width = opts_->maxAge / static_cast<int>(buckets_.size());
  for (std::size_t turns = 0; now >= headExpires_; ++turns) {
    if (turns >= buckets_.size()) {  // idle longer than the window: start afresh
      for (auto& b : buckets_) b.clear();
      headExpires_ = now + width;
      return;
    }
    head_ = (head_ + 1) % buckets_.size();
    buckets_[head_].clear();
    headExpires_ += width;
  }
}

void Summary::Observe(double v) {
  auto now = opts_->clock ? opts_->clock() : std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  Rotate(now);
  buckets_[head_].push_back(v);
  sum_ += v;
  ++count_;
}

Summary::Snapshot Summary::Read() const {
  auto now = opts_->clock ? opts_->clock() : std::chrono::steady_clock::now();
  std::vector<double> window;
  Snapshot s;
  {
    std::lock_guard lock(mu_);
    Rotate(now);
    for (const auto& b : buckets_) window.insert(window.end(), b.begin(), b.end());
    s.sum = sum_;
    s.count = count_;
  }
  std::sort(window.begin(), window.end());
  for (const auto& [q, err] : opts_->objectives) {
    if (window.empty()) {
      s.quantiles.push_back(std::nan(""));
      continue;
    }
    // Ranks count from 1: q 0.9 over 101 values gives ceil(90.9) = 91, so index 90. A rank below 1
    // takes the smallest value, and the min below keeps a q above 1 at the largest.
    double rank = std::ceil(q * static_cast<double>(window.size()));
    std::size_t idx = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    s.quantiles.push_back(window[std::min(idx, window.size() - 1)]);
  }
  return s;
}

SummaryVec::SummaryVec(SummaryOpts opts, std::vector<std::string> labelNames)
    : Family(opts.opts, std::move(labelNames), "summary"),
      sopts_(std::move(opts)),
      children_(labelNames_.size()) {
  // Read walks the objectives in this order, which is why Write can pair objectives[i] with
  // quantiles[i].
  std::sort(sopts_.objectives.begin(), sopts_.objectives.end());
}

Summary& SummaryVec::WithLabelValues(std::span<const std::string_view> values) {
  return children_.Get(values, [this] { return std::make_unique<Summary>(&sopts_); });
}

void SummaryVec::Write(std::string& out) const {
  WriteAll(out, children_, [&](const std::string& labels, const Summary& sm) {
    auto snap = sm.Read();
    for (std::size_t i = 0; i < sopts_.objectives.size(); ++i) {
      detail::AppendSample(out, name_, "", labels, "quantile",
                           FormatValue(sopts_.objectives[i].first), snap.quantiles[i]);
    }
    detail::AppendSample(out, name_, "_sum", labels, "", "", snap.sum);
    detail::AppendSample(out, name_, "_count", labels, "", "", static_cast<double>(snap.count));
  });
}

}  // namespace prom
