// Runs an awaitable on the process loop and blocks the calling thread until its
// result is there: for tests and tools, never for a loop thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/pkg/runtime/io.h"

namespace env::redis {

template <class T>
T Await(boost::asio::awaitable<T> task) {
  runtime::Io().Start();
  return boost::asio::co_spawn(runtime::Io().executor(), std::move(task), boost::asio::use_future)
      .get();
}

}  // namespace env::redis
