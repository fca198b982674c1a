/*
 * Holds the process-wide Directory behind an atomic pointer and forwards the free functions to it.
 * Init builds a directory from the configuration and swaps it in; before that, Default makes one
 * with empty settings on first use. Each forwarder calls Default again, so it works on the
 * directory current at that moment.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/hall/hall.h"

namespace hall {
namespace {

std::atomic<Directory*> current{nullptr};
std::once_flag emptyOnce;
// Replaced directories stay valid: a request may still be using one.
std::mutex retiredMu;
std::vector<std::unique_ptr<Directory>> retired;

}  // namespace

Directory& Default() {
  if (Directory* d = current.load(std::memory_order_acquire)) return *d;
  std::call_once(emptyOnce, [] {
    Directory* expected = nullptr;
    auto* d = new Directory(Settings{});
    // If Init has installed a directory in the meantime, the exchange fails and that one is kept.
    if (!current.compare_exchange_strong(expected, d)) delete d;
  });
  return *current.load(std::memory_order_acquire);
}

void Init() {
  // Start-up runs once, before any notice or login can reach the directory.
  auto* d = new Directory(Settings::FromConfig());
  // Done before the exchange, so no caller sees a directory without its mini-game ids.
  d->Init();
  Directory* old = current.exchange(d, std::memory_order_acq_rel);
  // Null on the first Init unless Default has already made the empty directory.
  if (old) {
    std::lock_guard lock(retiredMu);
    retired.emplace_back(old);
  }
}

Choice Dispatch(const gprotocol::UUID& guid, std::uint32_t userID, std::uint32_t svrID,
                std::int64_t weight, std::uint64_t hashVal, bool isWebsocket) {
  return Default().Dispatch(guid, userID, svrID, weight, hashVal, isWebsocket);
}
void JoinIn(std::uint32_t id, const std::string& ip, std::uint16_t port) {
  Default().JoinIn(id, ip, port);
}
void Leave(std::uint32_t id) { Default().Leave(id); }
void Lock(std::uint32_t id) { Default().Lock(id); }
void Unlock(std::uint32_t id) { Default().Unlock(id); }
runtime::Status AddIP(const std::string& ip, std::uint32_t id, int group) {
  return Default().AddIP(ip, id, group);
}
runtime::Status RemoveIP(const std::string& ip, std::uint32_t id, int group) {
  return Default().RemoveIP(ip, id, group);
}
void SetReconnectIP(const std::string& key, const std::string& ip) {
  Default().SetReconnectIP(key, ip);
}

}  // namespace hall
