// The breaker rules of the login server: one slow-request-ratio and one error-ratio rule for
// every registered channel key and for "corecb", all from the `circuitbreaker` section.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"

namespace circuitbreaker {

// The resource of the core login exchanges.
inline constexpr std::string_view kCoreResource = "corecb";

// The rule pair of each resource, each rule with a fresh random UUID as id.
std::vector<Rule> BuildRules(const configs::EntityCircuitBreaker& opt,
                             const std::vector<std::string>& resources);

// Logs every state change: Closed and Half-Open at info level, Open at error level.
class LogListener final : public StateChangeListener {
 public:
  explicit LogListener(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}
  void OnTransformToClosed(State prev, const Rule& rule) override;
  void OnTransformToHalfOpen(State prev, const Rule& rule) override;
  void OnTransformToOpen(State prev, const Rule& rule, double snapshot) override;

 private:
  std::shared_ptr<const Clock> clock_;
};

// Installs the log listener and loads the rules of the channel keys registered with
// configs::AddConfigCallback and of "corecb" into `breakers`. A rule set that does not
// load is logged ("load circuitbreaker rule error: ...") and leaves no rules; start-up goes on.
runtime::Status InitCircuitbreakers(Breakers& breakers, const configs::EntityCircuitBreaker& opt,
                                    const std::vector<std::string>& channelKeys);
// The same for Default() from the installed configuration; called by start-up right after
// configs::Init.
runtime::Status InitCircuitbreakers();

}  // namespace circuitbreaker
