#include "internal/pkg/thirdparty/thirdparty.h"

#include <map>
#include <mutex>

#include "configs/thirdparty.h"
#include "internal/pkg/prometheus/prometheus.h"

namespace thirdparty {
namespace {

// Written only during initialisation (Set) and read afterwards; the mutex only keeps tests
// and a misordered start-up sound.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ThirdPartyWrapper>, std::less<>> thirdpartyers;
  VerifyObserver observer;
  SteadyClock clock;
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives until exit
  return *r;
}

void DefaultObserver(std::string_view method, bool failed, std::int64_t ms) {
  prom::ObserveRequestDurationHistogramWithError(method, failed, ms);
}

}  // namespace

ThirdPartyWrapper::ThirdPartyWrapper(std::shared_ptr<Thirdpartyer> adapter, std::string userFrom)
    : adapter_(std::move(adapter)),
      userFrom_(std::move(userFrom)),
      prometheusMethod_("tp_verify_" + userFrom_) {}

runtime::Status ThirdPartyWrapper::Config(const std::string& section) {
  return adapter_->Config(section);
}

boost::asio::awaitable<VerifyResult> ThirdPartyWrapper::Verify(Params& params) {
  SteadyClock clock;
  VerifyObserver observer;
  {
    auto& r = Reg();
    std::lock_guard lock(r.mu);
    clock = r.clock;
    observer = r.observer;
  }
  auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  const auto start = now();
  VerifyResult res = co_await adapter_->Verify(params);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
  (observer ? observer : DefaultObserver)(prometheusMethod_, !res.has_value(), ms);
  co_return res;
}

void Set(std::string_view key, std::shared_ptr<Thirdpartyer> adapter) {
  auto wrapper = std::make_shared<ThirdPartyWrapper>(adapter, std::string(key));
  {
    auto& r = Reg();
    std::lock_guard lock(r.mu);
    r.thirdpartyers.insert_or_assign(std::string(key), std::move(wrapper));
  }
  // Bound to the adapter itself, not to the wrapper.
  configs::AddConfigCallback(
      key, [adapter](const std::string& section) { return adapter->Config(section); });
}

std::shared_ptr<ThirdPartyWrapper> Get(std::string_view key) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  auto it = r.thirdpartyers.find(key);
  return it == r.thirdpartyers.end() ? nullptr : it->second;
}

std::vector<std::string> Keys() {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  std::vector<std::string> keys;
  for (const auto& [k, _] : r.thirdpartyers) keys.push_back(k);
  return keys;
}

void SetVerifyObserverForTest(VerifyObserver observer) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.observer = std::move(observer);
}

void SetClockForTest(SteadyClock clock) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.clock = std::move(clock);
}

void ResetForTest() {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.thirdpartyers.clear();
}

}  // namespace thirdparty
