/*
 * Grows message buffers in steps, claiming each step from one process-wide count before allocating
 * it. Append claims through Charge, while Take and Reset return the claim through Refund; a move
 * hands it over, so each claim has one owner.
 */
#include "gprotocol/reassembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace gprotocol {

namespace {

// Largest chunk one frame can carry; growth beyond doubling is capped by it.
constexpr std::size_t kGrowthStep = 0xFFFF;

std::atomic<std::size_t> gLimit{kDefaultReassemblyLimit};
std::atomic<std::size_t> gHeld{0};

bool Charge(std::size_t n) {
  const std::size_t limit = gLimit.load(std::memory_order_relaxed);
  std::size_t held = gHeld.load(std::memory_order_relaxed);
  do {
    // Testing n first keeps limit - n from wrapping below zero. With limit 100 and 60 held, 40
    // more passes and 41 does not. A failed exchange reloads held, and the test runs again.
    if (n > limit || held > limit - n) return false;
  } while (!gHeld.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void Refund(std::size_t n) {
  if (n) gHeld.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace

void SetReassemblyLimit(std::size_t bytes) { gLimit.store(bytes, std::memory_order_relaxed); }
std::size_t ReassemblyLimit() { return gLimit.load(std::memory_order_relaxed); }
std::size_t ReassemblyBytes() { return gHeld.load(std::memory_order_relaxed); }

// Zeroing the source's charge keeps its destructor from refunding the same bytes twice.
ReassemblyBuffer::ReassemblyBuffer(ReassemblyBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), charged_(std::exchange(other.charged_, 0)) {
  other.bytes_ = {};
}

ReassemblyBuffer& ReassemblyBuffer::operator=(ReassemblyBuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    bytes_ = std::move(other.bytes_);
    other.bytes_ = {};
    charged_ = std::exchange(other.charged_, 0);
  }
  return *this;
}

void ReassemblyBuffer::Append(std::span<const std::uint8_t> chunk, std::size_t limit) {
  const std::size_t have = bytes_.size();
  if (have >= limit || chunk.empty()) return;
  const std::size_t n = std::min(chunk.size(), limit - have);
  const std::size_t need = have + n;
  if (need > charged_) {
    // Doubling while small, then one frame's chunk at a time, never past the declared size.
    const std::size_t cap = std::min(limit, need + std::min(need, kGrowthStep));
    // Only the growth is charged, and before the buffer changes, so a refusal leaves it as it was.
    // With a large limit, a first 1000 bytes charge 2000; 1500 more need 2500, so the capacity
    // becomes 5000 and 3000 is added.
    if (!Charge(cap - charged_)) {
      throw ReassemblyOverBudget(fmt::format(
          "reassembly memory of the process would pass its limit of {} bytes", ReassemblyLimit()));
    }
    Bytes grown;
    grown.reserve(cap);
    grown.assign(bytes_.begin(), bytes_.end());
    bytes_ = std::move(grown);
    charged_ = cap;
  }
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes ReassemblyBuffer::Take() {
  Bytes out = std::move(bytes_);
  bytes_ = {};
  // From here the caller owns the bytes and the budget no longer counts them.
  Refund(std::exchange(charged_, 0));
  return out;
}

void ReassemblyBuffer::Reset() {
  bytes_ = {};
  Refund(std::exchange(charged_, 0));
}

}  // namespace gprotocol
