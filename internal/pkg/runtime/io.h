// The process's event loops: one io_context per loop thread, and the bounded blocking pool
// for libraries that only offer blocking calls.
//
// Each loop is an io_context run by exactly one thread, so a connection placed on a loop
// has its reads, writes, timers and tasks on that thread and hands nothing over to the
// others. Client connections are spread over the loops round-robin (SpreadExecutor);
// process-wide services (console, timers, stores, upstream links) use executor(), the
// first loop. With four loops or more the first one takes no clients: every login's hops
// through the upstream link (and the shared stores) then never wait behind clients' reads.
// Every loop stays thread-safe: channels, timers and sends are used from other threads too.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace runtime {

class IoRuntime {
 public:
  // threads == 0: one loop thread per CPU this process may run on.
  explicit IoRuntime(unsigned threads = 0, unsigned blockingThreads = 16);
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  // The first loop: where process-wide services, signals and tests run.
  boost::asio::io_context& context() { return context(0); }
  boost::asio::any_io_executor executor() { return context(0).get_executor(); }
  unsigned Loops() const { return static_cast<unsigned>(loops_.size()); }
  boost::asio::io_context& context(unsigned loop);
  // The loop of the next new connection: every loop in turn (but the first, with four or
  // more loops).
  boost::asio::any_io_executor NextExecutor();
  boost::asio::thread_pool& blockingPool() { return blocking_; }

  // Starts the loop threads (idempotent). The loops keep running without work. An
  // exception escaping a handler is logged as a fault and the thread runs on.
  void Start();
  // Stops every loop and joins every thread (idempotent).
  void Stop();

 private:
  class Loop;
  void RunLoop(unsigned loop);

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
  boost::asio::thread_pool blocking_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> pool_;
};

// The process-wide runtime, created on first use with default sizes.
IoRuntime& Io();

// The runtime one of whose loops `ex` (or the strand `ex` is) runs on; nullptr for any
// other executor.
IoRuntime* RuntimeOf(const boost::asio::any_io_executor& ex);

// Where a new connection goes: over a loop of a runtime, that runtime's next loop
// (round-robin); any other executor as it is.
boost::asio::any_io_executor SpreadExecutor(const boost::asio::any_io_executor& ex);

// The loop the calling thread runs: its runtime (compare only, never used to reach the
// runtime) and index; a null runtime off the loop threads.
struct LoopSlot {
  const IoRuntime* runtime = nullptr;
  unsigned index = 0;
};
LoopSlot CurrentLoop();

// A strand over `ex`. Over an io_context's own executor the strand fits inside the
// type-erased executor, so copying it, and the work tracking of every operation started
// on it, allocates nothing (a strand over a type-erased executor is kept on the heap and
// each operation's tracked copy allocates again). Any other executor gets a plain strand.
boost::asio::any_io_executor MakeStrand(const boost::asio::any_io_executor& ex);

}  // namespace runtime
