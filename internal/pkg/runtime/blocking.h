// co_await RunBlocking(fn): runs a blocking call on the blocking pool and resumes
// the caller on its own executor with the result (or the exception fn threw).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "internal/pkg/runtime/io.h"

namespace runtime {

template <class Fn>
auto RunBlocking(Fn fn, boost::asio::thread_pool& pool = Io().blockingPool())
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  // A coroutine spawned on the pool runs fn there; its completion (value or exception)
  // resumes the caller on the caller's own executor.
  co_return co_await boost::asio::co_spawn(
      pool.get_executor(),
      [f = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace runtime
