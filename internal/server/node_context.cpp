/*
 * Recycles connection records through one process-wide free list. NewNodeContext draws a cleared
 * record and fills it; the shared pointer it returns carries a deleter that resets the record and
 * puts it back instead of freeing it. The list has its own mutex, so contexts may be released on
 * other threads than the one that created them.
 */
#include "internal/server/node_context.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace server {

namespace {

// Free records. Never destroyed, so contexts released during exit still find it.
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool;
    return *pool;
  }
  std::unique_ptr<NodeContext> Take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return std::make_unique<NodeContext>();
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void Put(NodeContext* p) {
    // Cleared before the lock is taken, so dropping the Done reference does not run under the
    // pool's mutex, and what lies in the list is already empty for Take.
    p->Reset();
    std::lock_guard lk(mu_);
    if (free_.size() >= kMaxFree) {
      delete p;
      return;
    }
    free_.emplace_back(p);
  }
  std::size_t Size() {
    std::lock_guard lk(mu_);
    return free_.size();
  }

 private:
  static constexpr std::size_t kMaxFree = 4096;
  std::mutex mu_;
  std::vector<std::unique_ptr<NodeContext>> free_;
};

}  // namespace

// Must cover each field of the struct: Take hands records out as they are, so a field left out
// here would carry one client's data to the next.
void NodeContext::Reset() {
  GUID = {};
  Version = 0;
  AppID = 0;
  ChannelID = 0;
  ClientType = 0;
  Host.clear();
  DeviceCode.fill(0);
  IP = 0;
  IsWebsocket = false;
  Done.reset();
}

// Ten text bytes followed by zeros give those ten characters.
std::string NodeContext::DeviceCodeText() const {
  auto end = std::find(DeviceCode.begin(), DeviceCode.end(), 0);
  if (end == DeviceCode.end()) return {};
  return std::string(DeviceCode.begin(), end);
}

NodeContextPtr GetNodeContext() {
  return NodeContextPtr(Pool::Get().Take().release(), [](NodeContext* p) { Pool::Get().Put(p); });
}

NodeContextPtr NewNodeContext(const gprotocol::UUID& guid, std::uint64_t version,
                              std::uint32_t appID, std::uint32_t channelID,
                              std::uint16_t clientType, std::string host,
                              std::span<const std::uint8_t> deviceCode, bool isWebsocket,
                              std::uint32_t ip, std::shared_ptr<gprotocol::Done> done) {
  auto nc = GetNodeContext();
  nc->GUID = guid;
  nc->Version = version;
  nc->AppID = appID;
  nc->ChannelID = channelID;
  nc->ClientType = clientType;
  nc->Host = std::move(host);
  // The min keeps a longer code from overrunning the array. A 10-byte code writes only bytes 0 to
  // 9; the zeros behind it come from the earlier Reset.
  std::copy_n(deviceCode.begin(), std::min(deviceCode.size(), nc->DeviceCode.size()),
              nc->DeviceCode.begin());
  nc->IsWebsocket = isWebsocket;
  nc->IP = ip;
  if (done) nc->Done = std::move(done);
  return nc;
}

void PutNodeContext(NodeContextPtr& nc) { nc.reset(); }

std::size_t NodeContextPoolSize() { return Pool::Get().Size(); }

}  // namespace server
