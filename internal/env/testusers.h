// Test users: the ids whose logins go to the test hall. The set starts with the
// configured `ol_test_user` ids and the fields of the business Redis hash
// "testusers"; any message on "updatetestusers" rebuilds it from "testusers"
// alone. A rebuilt set replaces the old one whole, so a lookup never sees a
// half-filled set. One reader-writer lock guards the set.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "internal/env/redis/client.h"

namespace env {

class TestUsers : public std::enable_shared_from_this<TestUsers> {
 public:
  explicit TestUsers(std::shared_ptr<redis::Client> business);

  // The configured ids, then the fields of "testusers" (a read error counts as an
  // empty hash).
  boost::asio::awaitable<void> Load(const std::map<std::string, std::int64_t>& olTestUser);
  // Subscribes to "updatetestusers" on a task of its own.
  void StartSubscriber(boost::asio::any_io_executor ex,
                       std::chrono::milliseconds pause = std::chrono::seconds(1));
  // What a message on the channel does.
  boost::asio::awaitable<void> Reload();
  bool IsTestUser(std::uint32_t userID) const;
  // Ends the subscriber (tests).
  void Stop();

 private:
  boost::asio::awaitable<std::unordered_set<std::string>> ReadHash() const;
  void Swap(std::unordered_set<std::string> ids);

  std::shared_ptr<redis::Client> redis_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::unordered_set<std::string>> ids_;
  std::shared_ptr<redis::PubSub> sub_;
};

// The process's set, on the business Redis: load it and start its subscriber.
boost::asio::awaitable<void> InitTestUsers(const std::map<std::string, std::int64_t>& olTestUser);
bool IsTestUser(std::uint32_t userID);

// The weight of a device for hall choice: HGET "userweight" devCode; 0 when the
// field is absent, not a number, or the command fails.
boost::asio::awaitable<std::int64_t> GetWeight(std::string devCode);
boost::asio::awaitable<std::int64_t> GetWeight(redis::Client& business, std::string devCode);

}  // namespace env
