/*
 * Turns one circuit-breaker configuration into rules and installs them together with a listener
 * that logs state changes. The overload without arguments feeds the general one, which adds the
 * core resource to the channel keys, has the rule pairs built and loads them in one call. The
 * listener goes in before the rules and reads the breakers' own clock, so logged times share the
 * breakers' time scale. A failed load ends in an empty rule set and a log line, while the returned
 * status is still Ok.
 */
#include "internal/pkg/circuitbreaker/rules.h"

#include <uuid/uuid.h>

#include <algorithm>

#include "configs/thirdparty.h"
#include "internal/pkg/log/log.h"

namespace circuitbreaker {
namespace {

std::string RandomId() {
  uuid_t id;
  uuid_generate_random(id);
  // The text of a UUID is 36 characters, and uuid_unparse_lower adds the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

std::vector<Rule> BuildRules(const configs::EntityCircuitBreaker& opt,
                             const std::vector<std::string>& resources) {
  std::vector<Rule> rules;
  rules.reserve(resources.size() * 2);
  // Two resources give four rules in the order slow, error, slow, error. A resource listed twice
  // would get two pairs, told apart by their ids alone.
  for (const auto& res : resources) {
    Rule slow;
    slow.Id = RandomId();
    slow.Resource = res;
    slow.Strategy = Strategy::SlowRequestRatio;
    slow.RetryTimeout = opt.RetryTimeout;
    slow.MinRequestAmount = opt.MinRequestAccount;
    slow.StatInterval = opt.StatInterval;
    slow.MaxAllowedRt = opt.MaxAllowRt;
    slow.Threshold = opt.MaxSlowRequestRatio;
    rules.push_back(std::move(slow));

    // MaxAllowedRt keeps its default here; the response-time limit belongs to the slow rule.
    Rule err;
    err.Id = RandomId();
    err.Resource = res;
    err.Strategy = Strategy::ErrorRatio;
    err.RetryTimeout = opt.RetryTimeout;
    err.MinRequestAmount = opt.MinRequestAccount;
    err.StatInterval = opt.StatInterval;
    err.Threshold = opt.MaxErrorRatio;
    rules.push_back(std::move(err));
  }
  return rules;
}

void LogListener::OnTransformToClosed(State prev, const Rule& rule) {
  logging::SInfof("[{}] rule.steategy: {}, From {} to Closed, time: {}\n", rule.Resource,
                  StrategyName(rule.Strategy), StateName(prev), clock_->NowMillis());
}

void LogListener::OnTransformToHalfOpen(State prev, const Rule& rule) {
  logging::SInfof("[{}] rule.steategy: {}, From {} to Half-Open, time: {}\n", rule.Resource,
                  StrategyName(rule.Strategy), StateName(prev), clock_->NowMillis());
}

void LogListener::OnTransformToOpen(State prev, const Rule& rule, double snapshot) {
  logging::SErrorf("[{}] rule.steategy: {}, From {} to Open, snapshot: {:.2f}, time: {}\n",
                   rule.Resource, StrategyName(rule.Strategy), StateName(prev), snapshot,
                   clock_->NowMillis());
}

runtime::Status InitCircuitbreakers(Breakers& breakers, const configs::EntityCircuitBreaker& opt,
                                    const std::vector<std::string>& channelKeys) {
  breakers.SetStateChangeListener(std::make_shared<LogListener>(breakers.clock()));
  std::vector<std::string> resources = channelKeys;
  // If the keys already name the core resource, adding it again would give it a second rule pair.
  if (std::find(resources.begin(), resources.end(), kCoreResource) == resources.end()) {
    resources.emplace_back(kCoreResource);
  }
  if (auto st = breakers.LoadRules(BuildRules(opt, resources)); !st) {
    // A half-loaded set would guard some channels and not others: load none.
    (void)breakers.LoadRules({});
    // `st` still holds the error of the first load, since the result of the clearing call is
    // dropped.
    logging::SErrorf("load circuitbreaker rule error: {}", st.error().message());
  }
  return runtime::Ok();
}

runtime::Status InitCircuitbreakers() {
  return InitCircuitbreakers(Default(), configs::Get().CircuitBreakerOpt,
                             configs::ConfigCallbackKeys());
}

}  // namespace circuitbreaker
