/*
 * Keeps the process-wide Redis client and app info source behind one mutex and offers the
 * operations built on them. Readers take a copy of the shared pointer under the lock and work on
 * it afterwards, so no lock is held across a co_await and a replaced store lives on until its last
 * user is done. Without an installed store, the operations log, fail or pass their input through.
 */
#include "internal/pkg/thirdparty/stores.h"

#include <atomic>
#include <mutex>

#include "internal/env/redis/client.h"
#include "internal/pkg/log/log.h"

namespace thirdparty {
namespace {

struct Stores {
  std::mutex mu;
  std::shared_ptr<env::redis::Client> redis;
  std::shared_ptr<AppInfoSource> appInfos;
};

Stores& S() {
  // Never deleted, so code still running during exit finds a valid mutex and pointers.
  static Stores* s = new Stores();  // lives until exit
  return *s;
}

std::shared_ptr<AppInfoSource> Source() {
  auto& s = S();
  std::lock_guard lock(s.mu);
  return s.appInfos;
}

}  // namespace

void SetBusinessRedis(std::shared_ptr<env::redis::Client> client) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.redis = std::move(client);
}

std::shared_ptr<env::redis::Client> BusinessRedis() {
  auto& s = S();
  std::lock_guard lock(s.mu);
  return s.redis;
}

namespace {

// A free coroutine with its arguments by value, so the frame does not refer to the hook.
boost::asio::awaitable<void> WriteSession(std::vector<std::pair<std::string, std::string>> fields,
                                          std::uint32_t userID) {
  // With nothing to store, neither the hash nor the expiry of an earlier session is touched.
  if (fields.empty()) co_return;
  auto client = BusinessRedis();
  if (!client) {
    logging::Warn("save channel session: no business redis", {{"uid", userID}});
    co_return;
  }
  const std::string key = "user_" + std::to_string(userID);
  // For user 42 the hash is "user_42". The expiry is set only after the write succeeded; if Expire
  // then fails, the fields stay stored.
  if (auto r = co_await client->HSet(key, std::move(fields)); !r) {
    logging::Warn("save channel session failed", {{"uid", userID}, {"err", r.error().message()}});
    co_return;
  }
  if (auto r = co_await client->Expire(key, kSessionTTL); !r) {
    logging::Warn("expire channel session failed", {{"uid", userID}, {"err", r.error().message()}});
  }
}

}  // namespace

AfterLoginFn SaveSession(std::vector<std::pair<std::string, std::string>> fields) {
  // The hook keeps its own fields and passes a copy on each call, so it can be called again or
  // destroyed while a write is suspended.
  return [fields = std::move(fields)](std::uint32_t userID, const Result&) {
    return WriteSession(fields, userID);
  };
}

void SetAppInfoSource(std::shared_ptr<AppInfoSource> source) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.appInfos = std::move(source);
}

runtime::Status InstallStores(std::shared_ptr<env::redis::Client> businessRedis,
                              std::shared_ptr<AppInfoSource> appInfos) {
  // Both are checked before either is installed, so a refused call leaves the current stores as
  // they were.
  if (!businessRedis) return runtime::Fail("channel adapters: no business redis");
  if (!appInfos) return runtime::Fail("channel adapters: no app info cache");
  SetBusinessRedis(std::move(businessRedis));
  SetAppInfoSource(std::move(appInfos));
  return runtime::Ok();
}

boost::asio::awaitable<runtime::Result<std::shared_ptr<AppInfo>>> GetAppInfo(std::string key) {
  auto src = Source();
  if (!src) co_return runtime::Fail("app info cache is not ready");
  co_return co_await src->GetAppInfo(std::move(key));
}

boost::asio::awaitable<std::shared_ptr<AppInfo>> GetAppInfoFromMysql(std::string key,
                                                                     std::shared_ptr<AppInfo> in,
                                                                     std::uint32_t appID,
                                                                     std::uint32_t channelID) {
  auto src = Source();
  if (!src) co_return in;
  co_return co_await src->GetAppInfoFromMysql(std::move(key), std::move(in), appID, channelID);
}

boost::asio::awaitable<runtime::Result<std::shared_ptr<AppInfo>>> LoadAppInfo(
    std::string key, std::uint32_t appID, std::uint32_t channelID) {
  // `key` is copied here because the MySQL step below still needs it.
  auto found = co_await GetAppInfo(key);
  // A cache error is not final: it becomes a null record, which asks the next step to find one
  // itself.
  std::shared_ptr<AppInfo> in = found ? std::move(*found) : nullptr;
  auto info = co_await GetAppInfoFromMysql(std::move(key), std::move(in), appID, channelID);
  if (info) co_return info;
  // `found` still tells whether the cache step failed, even after its pointer was moved out. The
  // last line is reached when that step succeeded but no record came back, so there is no error to
  // pass on.
  if (!found) co_return runtime::Fail(found.error());
  co_return runtime::Fail("app info is empty");
}

}  // namespace thirdparty
