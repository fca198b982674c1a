// Named concurrency limiters: counting semaphores that never block. A request
// takes a slot before expensive upstream or outside work and is refused at once
// when every slot is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace rate {

class Limiter {
 public:
  explicit Limiter(std::int64_t slots) : capacity_(slots) {}

  // Takes a slot without waiting; false when all are taken.
  bool Increment();
  // Gives a slot back; with no slot taken it does nothing.
  void Decrement();

  std::int64_t Capacity() const { return capacity_; }
  std::int64_t InUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::int64_t capacity_;
  std::atomic<std::int64_t> used_{0};
};

// Holds one slot and gives it back on every way out.
class Slot {
 public:
  explicit Slot(Limiter& l) : limiter_(&l), held_(l.Increment()) {}
  ~Slot() {
    if (held_) limiter_->Decrement();
  }
  Slot(Slot&& other) noexcept : limiter_(other.limiter_), held_(other.held_) {
    other.held_ = false;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  explicit operator bool() const { return held_; }

 private:
  Limiter* limiter_;
  bool held_;
};

// The named limiter ("wechat" 300, "core" 1200), or the default one.
Limiter& Limit(std::string_view name);
Limiter& Default();
bool Increment();
void Decrement();

// Once per process: the default limiter gets `r` slots (1000 when r <= 0) and the
// named ones are made anew. Later calls do nothing.
void Init(std::int64_t r);

// Tests only: replaces the default limiter regardless of Init.
void ResetForTest(std::int64_t r);

}  // namespace rate
