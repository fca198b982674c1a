// co_await RunBlocking(fn): runs a blocking call on the blocking pool and resumes
// the caller on its own executor with the result (or the exception fn threw).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/pkg/runtime/io.h"

namespace runtime {

template <class Fn>
auto RunBlocking(Fn fn, boost::asio::thread_pool& pool = Io().blockingPool())
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(pool.get_executor(), boost::asio::use_awaitable);
  std::exception_ptr fault;
  if constexpr (std::is_void_v<R>) {
    try {
      fn();
    } catch (...) {
      fault = std::current_exception();
    }
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    if (fault) std::rethrow_exception(fault);
  } else {
    std::optional<R> out;
    try {
      out.emplace(fn());
    } catch (...) {
      fault = std::current_exception();
    }
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    if (fault) std::rethrow_exception(fault);
    co_return std::move(*out);
  }
}

}  // namespace runtime
