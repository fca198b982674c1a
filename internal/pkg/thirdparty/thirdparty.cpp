/*
 * Keeps the map from channel key to wrapped adapter and runs verifications through the wrapper.
 * Set stores the wrapper and hooks the adapter up to its configuration section; Get then hands out
 * shared ownership of the wrapper. Verify cleans the parameters, awaits the adapter, checks the
 * outcome and reports the duration to the observer hook or, without one, to the histogram.
 */
#include "internal/pkg/thirdparty/thirdparty.h"

#include <atomic>
#include <map>

#include "configs/thirdparty.h"
#include "internal/pkg/prometheus/prometheus.h"

namespace thirdparty {
namespace {

// Written only during initialisation (Set), before the event loop runs, and read without a
// lock afterwards.
using Registry = std::map<std::string, std::shared_ptr<ThirdPartyWrapper>, std::less<>>;

Registry& Reg() {
  static Registry* r = new Registry();  // lives until exit
  return *r;
}

// Test hooks: null when unset. A replaced hook is freed at once, so tests replace hooks only
// while no verification runs.
std::atomic<VerifyObserver*> gObserver{nullptr};
std::atomic<SteadyClock*> gClock{nullptr};

// An empty function stores null, which brings the default back. The exchange publishes the new
// hook before the old one is deleted.
template <class Fn>
void Replace(std::atomic<Fn*>& slot, Fn fn) {
  Fn* next = fn ? new Fn(std::move(fn)) : nullptr;
  delete slot.exchange(next, std::memory_order_acq_rel);
}

void DefaultObserver(std::string_view method, bool failed, std::int64_t ms) {
  prom::ObserveRequestDurationHistogramWithError(method, failed, ms);
}

}  // namespace

// The metric name is built from the member userFrom_, as the parameter has been moved from by
// then; userFrom_ must stay declared before prometheusMethod_.
ThirdPartyWrapper::ThirdPartyWrapper(std::shared_ptr<Thirdpartyer> adapter, std::string userFrom)
    : adapter_(std::move(adapter)),
      userFrom_(std::move(userFrom)),
      prometheusMethod_("tp_verify_" + userFrom_) {}

runtime::Status ThirdPartyWrapper::Config(const std::string& section) {
  return adapter_->Config(section);
}

boost::asio::awaitable<VerifyResult> ThirdPartyWrapper::Verify(Params& params) {
  // Loaded once, so both readings of the duration come from the same clock.
  const SteadyClock* clock = gClock.load(std::memory_order_acquire);
  auto now = [clock] { return clock ? (*clock)() : std::chrono::steady_clock::now(); };
  const auto start = now();
  for (std::string_view key : kReservedParams) params.Del(key);
  VerifyResult res = co_await adapter_->Verify(params);
  // Done before the observer is called, so a success without a name is counted as failed.
  if (res && res->UserName.empty()) res = Failed("empty account name");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
  if (const VerifyObserver* observer = gObserver.load(std::memory_order_acquire)) {
    (*observer)(prometheusMethod_, !res.has_value(), ms);
  } else {
    DefaultObserver(prometheusMethod_, !res.has_value(), ms);
  }
  co_return res;
}

void Set(std::string_view key, std::shared_ptr<Thirdpartyer> adapter) {
  // The wrapper and the callback below share ownership of the adapter.
  Reg().insert_or_assign(std::string(key),
                         std::make_shared<ThirdPartyWrapper>(adapter, std::string(key)));
  // Bound to the adapter itself, not to the wrapper.
  configs::AddConfigCallback(
      key, [adapter](const std::string& section) { return adapter->Config(section); });
}

std::shared_ptr<ThirdPartyWrapper> Get(std::string_view key) {
  const auto& r = Reg();
  // The map's transparent std::less<> lets a string_view be looked up without building a string.
  auto it = r.find(key);
  return it == r.end() ? nullptr : it->second;
}

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (const auto& [k, _] : Reg()) keys.push_back(k);
  return keys;
}

void SetVerifyObserverForTest(VerifyObserver observer) { Replace(gObserver, std::move(observer)); }

void SetClockForTest(SteadyClock clock) { Replace(gClock, std::move(clock)); }

void ResetForTest() { Reg().clear(); }

}  // namespace thirdparty
