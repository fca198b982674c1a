/*
 * Keeps calls that await a reply in a table split into shards by sequence number, each with its
 * own lock, and delivers finished calls to their queues. Take and FailAll both remove a call under
 * its shard's lock, so only one of them gets it.
 */
#include "drovan/call.h"

#include <boost/asio/detached.hpp>
#include <thread>

#include "drovan/util/text.h"

namespace drovan {

void Complete(const std::shared_ptr<CallRecord>& call) {
  if (!call->Done) return;
  if (call->Done->try_send(boost::system::error_code{}, call)) return;
  call->Done->async_send(boost::system::error_code{}, call, boost::asio::detached);
}

// The mask needs a power of two: 8 shards give mask 7, and sequence number 13 lands in shard 5.
PendingTable::PendingTable(std::size_t shards) : mask_(shards - 1), shards_(shards) {}

void PendingTable::Store(std::uint64_t seq, std::shared_ptr<CallRecord> call) {
  Shard& s = ShardOf(seq);
  std::unique_lock lock(s.mu);
  s.pending[seq] = std::move(call);
}

std::shared_ptr<CallRecord> PendingTable::Take(std::uint64_t seq) {
  Shard& s = ShardOf(seq);
  std::unique_lock lock(s.mu);
  auto it = s.pending.find(seq);
  if (it == s.pending.end()) return nullptr;
  auto call = std::move(it->second);
  s.pending.erase(it);
  return call;
}

bool PendingTable::Contains(std::uint64_t seq) const {
  Shard& s = ShardOf(seq);
  std::shared_lock lock(s.mu);
  return s.pending.contains(seq);
}

void PendingTable::FailAll(const Error& err) {
  for (Shard& s : shards_) {
    std::unique_lock lock(s.mu);
    for (auto& [seq, call] : s.pending) {
      // Set before Complete, since a receiver may read the record as soon as it is queued.
      call->Error = Fail(err);
      Complete(call);
    }
    s.pending.clear();
  }
}

std::size_t PendingShardCount() {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  static const std::size_t n = util::Pow2roundup(std::max(1u, std::thread::hardware_concurrency()));
  return n;
}

}  // namespace drovan
