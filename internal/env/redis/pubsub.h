// A Redis subscription on a connection of its own. Receive hands out the next
// message; after the connection failed, Receive reports the error once and the
// next Receive dials again and subscribes anew (messages published in between are
// lost). Subscription confirmations are not handed out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/env/redis/target.h"
#include "internal/pkg/runtime/error.h"

namespace env::redis {

class PubSub : public std::enable_shared_from_this<PubSub> {
 public:
  PubSub(boost::asio::any_io_executor ex, Target target, std::vector<std::string> channels);
  ~PubSub();
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  // Waits without a time-out for the next message. One receiver at a time, and
  // not to be cancelled midway (end it with Close).
  boost::asio::awaitable<runtime::Result<Message>> Receive();
  // Ends the subscription; a waiting Receive returns an error and Closed() is true.
  void Close();
  bool Closed() const;

  const std::vector<std::string>& channels() const { return channels_; }

 private:
  struct Impl;
  static boost::asio::awaitable<std::optional<runtime::Result<Message>>> Step(
      std::shared_ptr<Impl> impl, std::vector<std::string> channels);

  std::vector<std::string> channels_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace env::redis
