// WeChat access-token keeper: the current access token of every WeChat
// application, read from the application Redis (one string under the app id)
// the first time the application is asked for, and again only when a caller
// reports it stale, at most once in 10 seconds per application. Tokens are never
// written to a log.
//
// Locks: the keeper's lock guards the application table and is held across the
// first read of a new application; each application's own lock makes concurrent
// reloads wait for one read. Both are asynchronous (a waiting task never blocks a
// loop thread). The cached token itself sits behind a short mutex.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/env/redis/client.h"
#include "internal/pkg/runtime/error.h"

namespace wxtoken {

struct WXToken {
  std::string AppId;
  std::string AccessToken;
};

// A lock whose waiters suspend instead of blocking their thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex);
  ~AsyncMutex();
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };
  boost::asio::awaitable<Guard> Lock();

 private:
  void Unlock();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class TokenMaintainerSingleApp {
 public:
  TokenMaintainerSingleApp(std::string appId, std::shared_ptr<env::redis::Client> redis,
                           Clock clock, boost::asio::any_io_executor ex);
  // Reads Redis again unless that was done less than 10 s ago.
  boost::asio::awaitable<void> RefreshToken();
  std::string GetToken() const;

 private:
  boost::asio::awaitable<runtime::Status> loadTokenFromRedis();

  std::string appId_;
  std::shared_ptr<env::redis::Client> redisClient_;
  Clock clock_;
  mutable std::mutex tokenMu_;
  std::string accessTokenCache_;
  AsyncMutex loading_;  // guards lastLoad_
  std::optional<std::chrono::steady_clock::time_point> lastLoad_;
};

class TokenMaintainer {
 public:
  explicit TokenMaintainer(std::shared_ptr<env::redis::Client> redis,
                           Clock clock = std::chrono::steady_clock::now);

  // {appId, its cached token}; the first call for an application reads Redis.
  boost::asio::awaitable<WXToken> GetTokenByApp(std::string appId);
  // The caller found `token` stale: read again (see TokenMaintainerSingleApp).
  boost::asio::awaitable<void> RefreshToken(WXToken token);

 private:
  boost::asio::awaitable<std::shared_ptr<TokenMaintainerSingleApp>> getApp(std::string appId);

  std::shared_ptr<env::redis::Client> redisClient_;
  Clock clock_;
  AsyncMutex mu_;  // guards appsM_
  std::map<std::string, std::shared_ptr<TokenMaintainerSingleApp>> appsM_;
};

// The process's keeper on the application Redis.
void InitTokenMaintainer(std::shared_ptr<env::redis::Client> redis);
// Without a keeper: the app id and an empty token.
boost::asio::awaitable<WXToken> GetTokenByApp(std::string appId);
boost::asio::awaitable<void> RefreshToken(WXToken token);

}  // namespace wxtoken
