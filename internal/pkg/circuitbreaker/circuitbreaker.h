// Per-resource circuit breakers with slow-request-ratio and error-ratio rules.
//
//   auto entry = circuitbreaker::Entry("corecb");
//   if (!entry) return Busy();            // refused: a breaker of the resource is open
//   auto result = DoWork();
//   if (!result) entry->SetError();       // counted by the error-ratio rule
//   // the guard records the outcome and the response time when it goes out of scope
//
// Each rule owns one breaker: Closed -> Open when, within a statistic window that saw at least
// the minimum request amount, the ratio of slow (or failed) requests exceeds the threshold;
// Open refuses entries for the retry time-out, then lets one probe through (Half-Open); the
// probe's outcome closes or reopens the breaker. A resource without rules always passes.
//
// Thread safety: Breakers is safe from any thread. The rule table is guarded by one
// shared_mutex; each resource's breakers by a mutex of their own. Listeners are called after
// that mutex is released, from the thread whose entry or exit caused the change.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace circuitbreaker {

enum class Strategy { SlowRequestRatio, ErrorRatio };
enum class State { Closed, HalfOpen, Open };

std::string_view StrategyName(Strategy s);  // "SlowRequestRatio", "ErrorRatio"
std::string_view StateName(State s);        // "Closed", "HalfOpen", "Open"

struct Rule {
  std::string Id;
  std::string Resource;
  circuitbreaker::Strategy Strategy = Strategy::SlowRequestRatio;
  std::chrono::milliseconds RetryTimeout{0};
  std::uint64_t MinRequestAmount = 0;
  std::chrono::milliseconds StatInterval{0};
  std::chrono::milliseconds MaxAllowedRt{0};  // slow-request ratio only
  double Threshold = 0;                       // the ratio, 0 to 1

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Milliseconds since the Unix epoch; tests move a fake one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowMillis() const = 0;
};
std::shared_ptr<const Clock> SystemClock();

class StateChangeListener {
 public:
  virtual ~StateChangeListener() = default;
  virtual void OnTransformToClosed(State prev, const Rule& rule) = 0;
  virtual void OnTransformToHalfOpen(State prev, const Rule& rule) = 0;
  // `snapshot`: the ratio that opened the breaker (1 when a probe failed).
  virtual void OnTransformToOpen(State prev, const Rule& rule, double snapshot) = 0;
};

// Why an entry was refused.
struct Blocked {
  Rule rule;  // the rule whose breaker refused
};

namespace detail {
struct Resource;
struct Shared;
}  // namespace detail

class Breakers;

// One admitted request. Move-only; records the outcome once, on Exit or destruction.
class Guard {
 public:
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // Marks the request as failed (counted by error-ratio rules).
  void SetError() { error_ = true; }
  // Records the outcome and the response time now; later calls do nothing.
  void Exit();

 private:
  friend class Breakers;
  Guard(std::shared_ptr<detail::Resource> res, std::int64_t start, std::uint64_t probes)
      : res_(std::move(res)), start_(start), probes_(probes) {}

  // Keeps the resource's breakers (and through them the clock and listener) alive.
  std::shared_ptr<detail::Resource> res_;  // null: no rules, or already exited
  std::int64_t start_ = 0;
  std::uint64_t probes_ = 0;  // bit i: this request is breaker i's half-open probe
  bool error_ = false;
};

class Breakers {
 public:
  explicit Breakers(std::shared_ptr<const Clock> clock = SystemClock());
  ~Breakers();
  Breakers(const Breakers&) = delete;
  Breakers& operator=(const Breakers&) = delete;

  // Replaces the whole rule set. Every rule is checked first; any invalid rule is an error
  // and leaves the current rules in force. Breakers of the new rules start closed.
  runtime::Status LoadRules(std::vector<Rule> rules);
  std::vector<Rule> Rules() const;
  std::vector<Rule> RulesOf(std::string_view resource) const;
  // The state of each breaker of a resource, in rule order (empty without rules).
  std::vector<State> StatesOf(std::string_view resource) const;

  // The one state-change listener (null: none).
  void SetStateChangeListener(std::shared_ptr<StateChangeListener> listener);

  std::expected<Guard, Blocked> Entry(std::string_view resource);

  const std::shared_ptr<const Clock>& clock() const;

 private:
  std::shared_ptr<detail::Shared> shared_;  // clock and listener, shared with the resources
  mutable std::shared_mutex mu_;            // guards resources_
  std::map<std::string, std::shared_ptr<detail::Resource>, std::less<>> resources_;
};

// Checks one rule; the error names the resource and what is wrong.
runtime::Status Validate(const Rule& rule);

// The process-wide breakers used by the login paths.
Breakers& Default();
inline std::expected<Guard, Blocked> Entry(std::string_view resource) {
  return Default().Entry(resource);
}

}  // namespace circuitbreaker
