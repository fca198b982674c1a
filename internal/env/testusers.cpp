/*
 * Keeps a set of user ids as decimal texts and answers membership from memory; Redis is read to
 * load or rebuild it. InitTestUsers loads the set, starts the subscriber and then publishes the
 * object for the free IsTestUser. Load and Reload both gather the ids first and hand the finished
 * set to Swap. GetWeight is separate and reads Redis directly, without that set.
 */
#include "internal/env/testusers.h"

#include "internal/env/env.h"
#include "internal/env/subscriber.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/runtime/io.h"
#include "utils/decimal.h"
#include "utils/trim.h"

namespace env {

namespace asio = boost::asio;

namespace {

constexpr const char* kHash = "testusers";
constexpr const char* kChannel = "updatetestusers";

std::shared_ptr<TestUsers>& Default() {
  // The pointer is allocated once and not deleted, so it stays usable while other statics are
  // destroyed at exit.
  static auto* p = new std::shared_ptr<TestUsers>();
  return *p;
}

}  // namespace

TestUsers::TestUsers(std::shared_ptr<redis::Client> business)
    : redis_(std::move(business)), ids_(std::make_shared<std::unordered_set<std::string>>()) {}

asio::awaitable<std::unordered_set<std::string>> TestUsers::ReadHash() const {
  std::unordered_set<std::string> ids;
  auto all = co_await redis_->HGetAll(kHash);
  if (!all) co_return ids;
  for (const auto& [field, value] : *all) {
    logging::SDebugf("Add test user: {}", field);
    ids.emplace(utils::TrimSet(field, utils::kBlanks));
  }
  co_return ids;
}

void TestUsers::Swap(std::unordered_set<std::string> ids) {
  // Allocated before locking, so lookups do not wait for it.
  auto fresh = std::make_shared<const std::unordered_set<std::string>>(std::move(ids));
  std::unique_lock lock(mu_);
  ids_ = std::move(fresh);
}

asio::awaitable<void> TestUsers::Load(const std::map<std::string, std::int64_t>& olTestUser) {
  std::unordered_set<std::string> ids;
  for (const auto& [id, unused] : olTestUser) {
    logging::SDebugf("Add test user: {}", id);
    ids.insert(id);
  }
  auto fromHash = co_await ReadHash();
  // merge moves over the hash ids that are not yet in the set; an id in both sources is kept once.
  ids.merge(fromHash);
  Swap(std::move(ids));
}

asio::awaitable<void> TestUsers::Reload() { Swap(co_await ReadHash()); }

bool TestUsers::IsTestUser(std::uint32_t userID) const {
  std::shared_lock lock(mu_);
  // Ids compare as text: user 1001 matches "1001" but not "01001".
  return ids_->contains(std::to_string(userID));
}

void TestUsers::StartSubscriber(asio::any_io_executor ex, std::chrono::milliseconds pause) {
  sub_ = redis_->Subscribe({kChannel});
  // The spawned task holds a weak pointer, so it does not keep this object alive; weak_from_this
  // needs the object to be owned by a shared_ptr already.
  std::weak_ptr<TestUsers> weak = weak_from_this();
  auto onMessage = [weak](redis::Message) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->Reload();
  };
  auto onError = [](const std::string& e) { logging::SErrorf("subscribe test user error: {}", e); };
  runtime::Spawn(ex, RunSubscriber(sub_, onError, onMessage, pause), "test users subscriber");
}

void TestUsers::Stop() {
  if (sub_) sub_->Close();
}

asio::awaitable<void> InitTestUsers(const std::map<std::string, std::int64_t>& olTestUser) {
  auto users = std::make_shared<TestUsers>(GetBusinessRedisConn());
  co_await users->Load(olTestUser);
  users->StartSubscriber(runtime::Io().executor());
  Default() = std::move(users);
}

bool IsTestUser(std::uint32_t userID) {
  const auto& users = Default();
  // Before InitTestUsers has finished there is no set and the answer is false.
  return users && users->IsTestUser(userID);
}

asio::awaitable<std::int64_t> GetWeight(redis::Client& business, std::string devCode) {
  auto v = co_await business.HGet("userweight", std::move(devCode));
  if (!v || v->empty()) co_return 0;
  co_return utils::DecimalOr<std::int64_t>(*v, 0);
}

asio::awaitable<std::int64_t> GetWeight(std::string devCode) {
  const auto& business = GetBusinessRedisConn();
  if (!business) co_return 0;
  co_return co_await GetWeight(*business, std::move(devCode));
}

}  // namespace env
