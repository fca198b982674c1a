// The loop every Redis subscriber of this package runs: receive without a
// time-out, for ever; a receive error is reported, then the loop pauses and
// receives again (the subscription dials and subscribes anew). It ends only when
// the subscription is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/env/redis/pubsub.h"

namespace env {

using MessageHandler = std::function<boost::asio::awaitable<void>(redis::Message)>;

boost::asio::awaitable<void> RunSubscriber(std::shared_ptr<redis::PubSub> sub,
                                           std::function<void(const std::string&)> onError,
                                           MessageHandler onMessage,
                                           std::chrono::milliseconds pause);

// Sleeps on the caller's executor.
boost::asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d);

}  // namespace env
