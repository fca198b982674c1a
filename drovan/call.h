// One call in flight, its completion queue and the table of calls awaiting a
// reply. Whoever takes a call out of the table completes it, exactly once.
#pragma once

#include <google/protobuf/message.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "drovan/error.h"

namespace drovan {

// A request body already encoded, sent unchanged.
struct BroadcastArg {
  std::string data;
};

// No argument (heartbeat), a protobuf message, or a pre-encoded body.
using CallArg = std::variant<std::monostate, const google::protobuf::Message*, BroadcastArg>;

struct CallRecord;
using DoneQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     std::shared_ptr<CallRecord>)>;

struct CallRecord {
  std::string ServiceMethod;  // empty for a heartbeat
  google::protobuf::Message* Reply = nullptr;
  Status Error;
  std::shared_ptr<DoneQueue> Done;
  std::uint64_t seq = 0;
};

// Puts the call on its own queue (waiting in a task of its own when it is full).
void Complete(const std::shared_ptr<CallRecord>& call);

class PendingTable {
 public:
  // shards: a power of two.
  explicit PendingTable(std::size_t shards);

  void Store(std::uint64_t seq, std::shared_ptr<CallRecord> call);
  // Load and delete in one step; empty when absent.
  std::shared_ptr<CallRecord> Take(std::uint64_t seq);
  bool Contains(std::uint64_t seq) const;
  // Fails every call with err, shard by shard, under each shard's write lock.
  void FailAll(const Error& err);

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<CallRecord>> pending;
  };
  Shard& ShardOf(std::uint64_t seq) const { return shards_[seq & mask_]; }

  std::uint64_t mask_;
  mutable std::vector<Shard> shards_;
};

// Pow2roundup(processors): the shard count of every connection's table.
std::size_t PendingShardCount();

}  // namespace drovan
