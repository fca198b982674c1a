// Spawning a task of its own: whatever escapes the coroutine is logged with a
// stack trace and the process goes on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace runtime {

// The current stack as text (one frame per line).
std::string StackTrace();

// What a caught fault says: the exception's what(), or "unknown fault".
std::string FaultText(std::exception_ptr fault);

// Logs a fault that reached a task guard: "panic" with the reason and stack.
void LogFault(std::string_view where, std::exception_ptr fault);

// The completion token of co_spawn for tasks of their own.
struct TaskGuard {
  std::string_view where = "task";
  void operator()(std::exception_ptr fault) const {
    if (fault) LogFault(where, fault);
  }
  template <class T>
  void operator()(std::exception_ptr fault, T&&) const {
    if (fault) LogFault(where, fault);
  }
};

template <class Executor, class Awaitable>
void Spawn(Executor&& ex, Awaitable&& task, std::string_view where = "task") {
  boost::asio::co_spawn(std::forward<Executor>(ex), std::forward<Awaitable>(task),
                        TaskGuard{where});
}

}  // namespace runtime
