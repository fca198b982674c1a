/*
 * Keeps one cached access token per application id and reads it from Redis through two layers. A
 * lookup finds or creates the application's entry under the table lock, and creation performs the
 * first read. A reload then goes through the application's own lock and a 10-second window. The
 * free functions forward to one process-wide keeper, so InitTokenMaintainer has to run before they
 * can yield a token.
 */
#include "internal/pkg/wxtoken/wxtoken.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"

namespace wxtoken {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kReloadEvery{10};

// The holder is allocated once and never deleted, so it stays valid during static destruction.
std::shared_ptr<TokenMaintainer>& Default() {
  static auto* p = new std::shared_ptr<TokenMaintainer>();
  return *p;
}

}  // namespace

// The channel holds the one key; taking it is locking.
struct AsyncMutex::Impl {
  explicit Impl(asio::any_io_executor ex) : key(ex, 1) {
    // The channel has room for one key and starts full, which means unlocked.
    key.try_send(boost::system::error_code{});
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> key;
};

AsyncMutex::AsyncMutex(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(ex)) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  // An empty channel suspends the caller until Unlock sends the key back.
  co_await impl_->key.async_receive(asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::Unlock() { impl_->key.try_send(boost::system::error_code{}); }

TokenMaintainerSingleApp::TokenMaintainerSingleApp(std::string appId,
                                                   std::shared_ptr<env::redis::Client> redis,
                                                   Clock clock, asio::any_io_executor ex)
    : appId_(std::move(appId)),
      redisClient_(std::move(redis)),
      clock_(std::move(clock)),
      loading_(ex) {}

std::string TokenMaintainerSingleApp::GetToken() const {
  std::lock_guard lock(tokenMu_);
  return accessTokenCache_;
}

asio::awaitable<runtime::Status> TokenMaintainerSingleApp::loadTokenFromRedis() {
  auto v = co_await redisClient_->Get(appId_);
  if (!v) co_return runtime::Fail(v.error());
  {
    // Taken only for the assignment: a std::mutex must not be held across a co_await.
    std::lock_guard lock(tokenMu_);
    accessTokenCache_ = std::move(*v);
  }
  logging::SInfof("TokenMaintainerSingleApp.loadTokenFromRedis from redis for app {}", appId_);
  co_return runtime::Ok();
}

asio::awaitable<void> TokenMaintainerSingleApp::RefreshToken() {
  auto guard = co_await loading_.Lock();
  // Checked under the lock, so callers that queued behind a read see its time and return. After a
  // read at second 0, a call at 9 returns and one at 10 reads.
  if (lastLoad_ && clock_() < *lastLoad_ + kReloadEvery) co_return;
  logging::SInfof("TokenMaintainerSingleApp.RefreshToken for app {}", appId_);
  co_await loadTokenFromRedis();  // a failure keeps the old token
  lastLoad_ = clock_();           // the window starts even when the read failed
}

TokenMaintainer::TokenMaintainer(std::shared_ptr<env::redis::Client> redis, Clock clock)
    : redisClient_(std::move(redis)), clock_(std::move(clock)), mu_(runtime::Io().executor()) {}

asio::awaitable<std::shared_ptr<TokenMaintainerSingleApp>> TokenMaintainer::getApp(
    std::string appId) {
  auto guard = co_await mu_.Lock();
  auto it = appsM_.find(appId);
  if (it != appsM_.end()) co_return it->second;
  auto app = std::make_shared<TokenMaintainerSingleApp>(appId, redisClient_, clock_,
                                                        runtime::Io().executor());
  co_await app->RefreshToken();  // the first read, with the table locked
  // Entered only after the first read, so whoever finds an entry finds that read finished, whether
  // it succeeded or not.
  appsM_.emplace(std::move(appId), app);
  co_return app;
}

asio::awaitable<WXToken> TokenMaintainer::GetTokenByApp(std::string appId) {
  auto app = co_await getApp(appId);
  co_return WXToken{std::move(appId), app->GetToken()};
}

asio::awaitable<void> TokenMaintainer::RefreshToken(WXToken token) {
  auto app = co_await getApp(token.AppId);
  co_await app->RefreshToken();
}

void InitTokenMaintainer(std::shared_ptr<env::redis::Client> redis) {
  Default() = std::make_shared<TokenMaintainer>(std::move(redis));
}

asio::awaitable<WXToken> GetTokenByApp(std::string appId) {
  // The copied pointer keeps the keeper alive across the awaits below.
  auto keeper = Default();
  if (!keeper) co_return WXToken{std::move(appId), {}};
  co_return co_await keeper->GetTokenByApp(std::move(appId));
}

asio::awaitable<void> RefreshToken(WXToken token) {
  auto keeper = Default();
  if (!keeper) co_return;
  co_await keeper->RefreshToken(std::move(token));
}

}  // namespace wxtoken
