#include "internal/pkg/rate/rate.h"

#include <memory>
#include <mutex>
#include <vector>

namespace rate {
namespace {

// Tables are built before the listeners open and only read afterwards; the
// atomic pointer lets tests swap the default while readers run.
struct Pool {
  std::atomic<Limiter*> def{new Limiter(1200)};
  Limiter wechat{300};
  Limiter core{1200};
  std::once_flag once;
  std::mutex retiredMu;
  std::vector<std::unique_ptr<Limiter>> retired;  // replaced defaults stay valid
};

Pool& P() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

bool Limiter::Increment() {
  std::int64_t cur = used_.load(std::memory_order_relaxed);
  while (cur < capacity_) {
    if (used_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Limiter::Decrement() {
  std::int64_t cur = used_.load(std::memory_order_relaxed);
  while (cur > 0) {
    if (used_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return;
  }
}

Limiter& Default() { return *P().def.load(std::memory_order_acquire); }

Limiter& Limit(std::string_view name) {
  if (name == "wechat") return P().wechat;
  if (name == "core") return P().core;
  return Default();
}

bool Increment() { return Default().Increment(); }
void Decrement() { Default().Decrement(); }

void Init(std::int64_t r) {
  std::call_once(P().once, [r] { ResetForTest(r); });
}

void ResetForTest(std::int64_t r) {
  // The old limiter is kept alive: a request may still hold a reference to it.
  Pool& p = P();
  Limiter* old = p.def.exchange(new Limiter(r > 0 ? r : 1000), std::memory_order_acq_rel);
  std::lock_guard lock(p.retiredMu);
  p.retired.emplace_back(old);
}

}  // namespace rate
