// The process's event loop: one io_context run by a pool of threads, and the
// bounded blocking pool for libraries that only offer blocking calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace runtime {

class IoRuntime {
 public:
  // threads == 0: one thread per CPU this process may run on.
  explicit IoRuntime(unsigned threads = 0, unsigned blockingThreads = 16);
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context() { return ctx_; }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  boost::asio::thread_pool& blockingPool() { return blocking_; }

  // Starts the loop threads (idempotent). The loop keeps running without work. An
  // exception escaping a handler is logged as a fault and the thread runs on.
  void Start();
  // Stops the loop and joins every thread (idempotent).
  void Stop();

 private:
  void RunLoop();

  unsigned threads_;
  boost::asio::io_context ctx_;
  boost::asio::thread_pool blocking_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> pool_;
};

// The process-wide runtime, created on first use with default sizes.
IoRuntime& Io();

// A strand over `ex`. Over an io_context's own executor the strand fits inside the
// type-erased executor, so copying it, and the work tracking of every operation started
// on it, allocates nothing (a strand over a type-erased executor is kept on the heap and
// each operation's tracked copy allocates again). Any other executor gets a plain strand.
boost::asio::any_io_executor MakeStrand(const boost::asio::any_io_executor& ex);

}  // namespace runtime
