// co_await RunBlocking(fn): runs a blocking call on the blocking pool and resumes
// the caller on its own executor with the result (or the exception fn threw).
//
// Name the callable before the co_await when it captures anything that owns memory:
//   auto query = [sql, db] { return db->Query(sql); };
//   auto rows = co_await RunBlocking(std::move(query));
// g++ 12 destroys temporaries written inside a co_await expression twice.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/pkg/runtime/io.h"

namespace runtime {
namespace detail {

template <class R>
using BlockingOut = std::conditional_t<std::is_void_v<R>, bool, R>;

struct BlockingInit {
  boost::asio::thread_pool* pool;

  template <class Handler, class F>
  void operator()(Handler handler, F f) const {
    using Out = BlockingOut<std::invoke_result_t<F&>>;
    boost::asio::post(*pool, [h = std::move(handler), f = std::move(f)]() mutable {
      std::exception_ptr fault;
      std::optional<Out> out;
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          f();
          out.emplace(true);
        } else {
          out.emplace(f());
        }
      } catch (...) {
        fault = std::current_exception();
      }
      auto home = boost::asio::get_associated_executor(h);
      boost::asio::post(home, [h = std::move(h), fault, out = std::move(out)]() mutable {
        std::move(h)(fault, std::move(out));
      });
    });
  }
};

template <class R>
boost::asio::awaitable<R> Unwrap(boost::asio::awaitable<std::optional<BlockingOut<R>>> op) {
  auto out = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace detail

// Not a coroutine itself: fn is moved into the operation before the caller's co_await
// runs, so a temporary callable is never a coroutine parameter (g++ 12 may destroy such
// parameters twice).
template <class Fn>
auto RunBlocking(Fn&& fn, boost::asio::thread_pool& pool = Io().blockingPool())
    -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<Fn>&>> {
  using F = std::decay_t<Fn>;
  using R = std::invoke_result_t<F&>;
  using Out = detail::BlockingOut<R>;
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                        void(std::exception_ptr, std::optional<Out>)>(
      detail::BlockingInit{&pool}, boost::asio::use_awaitable, F(std::forward<Fn>(fn)));
  return detail::Unwrap<R>(std::move(op));
}

}  // namespace runtime
