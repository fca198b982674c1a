/*
 * Decides per resource whether a request may run and learns from how it ended. LoadRules builds a
 * fresh table of breakers; Entry finds the resource, refuses or admits, and hands out a guard; the
 * guard's exit feeds the outcome into each breaker's window and moves its state. The table lock is
 * released before a resource's own lock is taken, so the two are never nested. State changes are
 * collected as events under the resource lock and reported after it.
 */
#include "internal/pkg/circuitbreaker/circuitbreaker.h"

#include <cmath>
#include <functional>
#include <utility>

namespace circuitbreaker {
namespace detail {

struct Shared {
  std::shared_ptr<const Clock> clock;
  mutable std::mutex mu;  // guards listener
  std::shared_ptr<StateChangeListener> listener;

  std::shared_ptr<StateChangeListener> Listener() const {
    std::lock_guard lock(mu);
    return listener;
  }
};

// Counts over the statistic window in buckets; a bucket from an older round is reset when
// its slot is reused.
class Window {
 public:
  // Ten buckets when the interval divides evenly, otherwise one: 10000 ms gives ten of 1000 ms
  // that age out singly, 15 ms gives one whose counts vanish together. The interval must be above
  // 0, since len_ is a divisor in Add.
  explicit Window(std::int64_t intervalMs)
      : interval_(intervalMs), buckets_(intervalMs % 10 == 0 && intervalMs >= 10 ? 10 : 1) {
    len_ = interval_ / static_cast<std::int64_t>(buckets_.size());
  }

  // Buckets are aligned to multiples of len_. With len_ 1000, now = 12345 gives start 12000 and
  // slot 12 % 10 = 2; if that slot last held 2000, the differing start clears it before counting.
  void Add(std::int64_t now, bool bad) {
    std::int64_t start = now - Mod(now, len_);
    Bucket& b = buckets_[static_cast<std::size_t>(Mod(now / len_, buckets_.size()))];
    if (b.start != start) b = Bucket{start, 0, 0};
    ++b.total;
    if (bad) ++b.bad;
  }

  // (total, bad) of the buckets inside the window ending at now.
  std::pair<std::uint64_t, std::uint64_t> Sum(std::int64_t now) const {
    std::uint64_t total = 0, bad = 0;
    for (const auto& b : buckets_) {
      // A bucket counts whole or not at all, judged by its start. With ten buckets of 1000 ms, a
      // request at 12999 is gone at 22000, after 9001 ms. A start after now can occur when the
      // clock was set back.
      if (b.total == 0 || b.start > now || now - b.start >= interval_) continue;
      total += b.total;
      bad += b.bad;
    }
    return {total, bad};
  }

  void Reset() {
    for (auto& b : buckets_) b = Bucket{};
  }

 private:
  struct Bucket {
    std::int64_t start = 0;
    std::uint64_t total = 0;
    std::uint64_t bad = 0;
  };
  static std::int64_t Mod(std::int64_t a, std::int64_t m) { return ((a % m) + m) % m; }
  static std::int64_t Mod(std::int64_t a, std::size_t m) {
    return Mod(a, static_cast<std::int64_t>(m));
  }

  std::int64_t interval_;
  std::int64_t len_ = 1;
  std::vector<Bucket> buckets_;
};

struct Breaker {
  explicit Breaker(Rule r) : rule(std::move(r)), window(rule.StatInterval.count()) {}
  Rule rule;
  State state = State::Closed;
  std::int64_t nextRetry = 0;  // when Open: first moment a probe may pass
  Window window;
};

// A state change to report once the resource lock is released.
struct Event {
  // Not owned: points into a Resource's breakers, so the Resource must be held until Notify
  // returns.
  const Rule* rule;
  State prev;
  State to;
  double snapshot;
};

struct Resource {
  std::shared_ptr<Shared> shared;
  std::mutex mu;  // guards breakers' state and windows
  std::vector<Breaker> breakers;
};

namespace {

// The listener is fetched once, so one batch goes to one listener even if it is replaced
// meanwhile. Batches from different threads can arrive in another order than the states changed.
void Notify(const Shared& shared, const std::vector<Event>& events) {
  if (events.empty()) return;
  auto l = shared.Listener();
  if (!l) return;
  for (const auto& e : events) {
    switch (e.to) {
      case State::Closed:
        l->OnTransformToClosed(e.prev, *e.rule);
        break;
      case State::HalfOpen:
        l->OnTransformToHalfOpen(e.prev, *e.rule);
        break;
      case State::Open:
        l->OnTransformToOpen(e.prev, *e.rule, e.snapshot);
        break;
    }
  }
}

// One request counts for every rule of its resource. Bit i of probes means breakers[i], which
// holds because the vector keeps its order after loading.
void Exit(Resource& res, std::int64_t start, std::uint64_t probes, bool error) {
  std::vector<Event> events;
  {
    std::lock_guard lock(res.mu);
    std::int64_t now = res.shared->clock->NowMillis();
    std::int64_t rt = now - start;
    for (std::size_t i = 0; i < res.breakers.size(); ++i) {
      Breaker& b = res.breakers[i];
      bool bad =
          b.rule.Strategy == Strategy::SlowRequestRatio ? rt > b.rule.MaxAllowedRt.count() : error;
      b.window.Add(now, bad);
      bool probe = (probes >> i) & 1;
      // A request admitted before the breaker opened has no probe bit: while the breaker is open
      // or half-open it only adds to the window.
      if (b.state == State::HalfOpen && probe) {
        if (bad) {
          b.state = State::Open;
          b.nextRetry = now + b.rule.RetryTimeout.count();
          events.push_back({&b.rule, State::HalfOpen, State::Open, 1.0});
        } else {
          b.state = State::Closed;
          // Otherwise the failures that opened the breaker would still count, and the next request
          // could reopen it at once.
          b.window.Reset();
          events.push_back({&b.rule, State::HalfOpen, State::Closed, 0});
        }
      } else if (b.state == State::Closed) {
        // Add has already run, so the sum includes this request.
        auto [total, badCount] = b.window.Sum(now);
        if (total == 0 || total < b.rule.MinRequestAmount) continue;
        double ratio = static_cast<double>(badCount) / static_cast<double>(total);
        // Strictly above: with threshold 0.5, 2 bad of 4 stays closed and 3 of 5 opens. With
        // threshold 0, one bad request is enough once the minimum is reached.
        if (ratio > b.rule.Threshold) {
          b.state = State::Open;
          b.nextRetry = now + b.rule.RetryTimeout.count();
          events.push_back({&b.rule, State::Closed, State::Open, ratio});
        }
      }
    }
  }
  // Rules are never changed in place (a reload makes new resources), so the pointers hold.
  Notify(*res.shared, events);
}

}  // namespace
}  // namespace detail

std::string_view StrategyName(Strategy s) {
  return s == Strategy::SlowRequestRatio ? "SlowRequestRatio" : "ErrorRatio";
}

std::string_view StateName(State s) {
  switch (s) {
    case State::Closed:
      return "Closed";
    case State::HalfOpen:
      return "HalfOpen";
    case State::Open:
      return "Open";
  }
  return "Unknown";
}

namespace {
class System final : public Clock {
 public:
  std::int64_t NowMillis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};
constexpr std::size_t kMaxRulesPerResource = 64;  // one probe bit each
}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<const System>();
  return clock;
}

runtime::Status Validate(const Rule& r) {
  auto bad = [&](std::string_view what) {
    return runtime::Fail("invalid rule for \"" + r.Resource + "\" (" +
                         std::string(StrategyName(r.Strategy)) + "): " + std::string(what));
  };
  if (r.Resource.empty()) return runtime::Fail("invalid rule: empty resource name");
  if (r.RetryTimeout.count() <= 0) return bad("retry timeout must be above 0");
  if (r.StatInterval.count() <= 0) return bad("statistic interval must be above 0");
  if (r.MaxAllowedRt.count() < 0) return bad("max allowed response time must not be negative");
  // Comparisons with NaN are false, so without isfinite a NaN would pass both range checks.
  if (!std::isfinite(r.Threshold) || r.Threshold < 0 || r.Threshold > 1) {
    return bad("ratio threshold must be between 0.0 and 1.0");
  }
  return runtime::Ok();
}

// Moving a shared_ptr leaves the source null, so the source's destructor records nothing.
Guard::Guard(Guard&& o) noexcept
    : res_(std::move(o.res_)), start_(o.start_), probes_(o.probes_), error_(o.error_) {}

// The request held so far is recorded before the other replaces it. Without the self check,
// self-assignment would record it early.
Guard& Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    Exit();
    res_ = std::move(o.res_);
    start_ = o.start_;
    probes_ = o.probes_;
    error_ = o.error_;
  }
  return *this;
}

Guard::~Guard() { Exit(); }

// res_ is emptied before recording, so a second call or the destructor returns at once. The local
// pointer keeps the resource and its rules alive until the listener has returned, even after a
// reload.
void Guard::Exit() {
  if (!res_) return;
  auto res = std::move(res_);
  res_.reset();
  detail::Exit(*res, start_, probes_, error_);
}

Breakers::Breakers(std::shared_ptr<const Clock> clock)
    : shared_(std::make_shared<detail::Shared>()) {
  shared_->clock = clock ? std::move(clock) : SystemClock();
}

Breakers::~Breakers() = default;

const std::shared_ptr<const Clock>& Breakers::clock() const { return shared_->clock; }

// Builds the new table aside and installs it last, so an early return changes nothing. Guards
// already handed out keep their old resource and report there, not to the new breakers.
runtime::Status Breakers::LoadRules(std::vector<Rule> rules) {
  std::map<std::string, std::shared_ptr<detail::Resource>, std::less<>> next;
  for (auto& r : rules) {
    if (auto st = Validate(r); !st) return st;
    auto& res = next[r.Resource];
    if (!res) {
      res = std::make_shared<detail::Resource>();
      res->shared = shared_;
    }
    // Tested before adding, so the 65th rule fails; a shift by 64 in the probe mask would be
    // undefined.
    if (res->breakers.size() == kMaxRulesPerResource) {
      return runtime::Fail("invalid rules for \"" + r.Resource + "\": more than 64 rules");
    }
    res->breakers.emplace_back(std::move(r));
  }
  std::unique_lock lock(mu_);
  resources_ = std::move(next);
  return runtime::Ok();
}

std::vector<Rule> Breakers::Rules() const {
  std::shared_lock lock(mu_);
  std::vector<Rule> out;
  for (const auto& [name, res] : resources_) {
    for (const auto& b : res->breakers) out.push_back(b.rule);
  }
  return out;
}

std::vector<Rule> Breakers::RulesOf(std::string_view resource) const {
  std::shared_lock lock(mu_);
  std::vector<Rule> out;
  if (auto it = resources_.find(resource); it != resources_.end()) {
    for (const auto& b : it->second->breakers) out.push_back(b.rule);
  }
  return out;
}

std::vector<State> Breakers::StatesOf(std::string_view resource) const {
  std::shared_ptr<detail::Resource> res;
  {
    std::shared_lock lock(mu_);
    auto it = resources_.find(resource);
    if (it == resources_.end()) return {};
    res = it->second;
  }
  std::lock_guard lock(res->mu);
  std::vector<State> out;
  for (const auto& b : res->breakers) out.push_back(b.state);
  return out;
}

// Also applies to resources already loaded, as they share this object. A notification under way
// may still call the previous listener.
void Breakers::SetStateChangeListener(std::shared_ptr<StateChangeListener> listener) {
  std::lock_guard lock(shared_->mu);
  shared_->listener = std::move(listener);
}

std::expected<Guard, Blocked> Breakers::Entry(std::string_view resource) {
  std::shared_ptr<detail::Resource> res;
  {
    std::shared_lock lock(mu_);
    if (auto it = resources_.find(resource); it != resources_.end()) res = it->second;
  }
  // Read before the resource lock, so waiting for that lock counts towards the response time.
  std::int64_t now = shared_->clock->NowMillis();
  if (!res) return Guard(nullptr, now, 0);

  std::vector<detail::Event> events;
  std::uint64_t probes = 0;
  {
    std::lock_guard lock(res->mu);
    // Refuse without touching any breaker when one of them refuses, so a refused entry
    // never takes another breaker's probe.
    for (const auto& b : res->breakers) {
      bool passes = b.state == State::Closed || (b.state == State::Open && now >= b.nextRetry);
      if (!passes) return std::unexpected(Blocked{b.rule});
    }
    // Here each breaker is closed, or open with its retry time over. With breaker 0 closed and
    // breaker 1 open, probes becomes binary 10, and other entries are refused until this guard
    // exits.
    for (std::size_t i = 0; i < res->breakers.size(); ++i) {
      auto& b = res->breakers[i];
      if (b.state != State::Open) continue;
      b.state = State::HalfOpen;
      probes |= std::uint64_t{1} << i;
      events.push_back({&b.rule, State::Open, State::HalfOpen, 0});
    }
  }
  detail::Notify(*shared_, events);
  return Guard(std::move(res), now, probes);
}

// The local static is initialised once even when threads race for the first call.
Breakers& Default() {
  static Breakers* b = new Breakers();  // used until the process ends
  return *b;
}

}  // namespace circuitbreaker
