#include "internal/pkg/runtime/io.h"

#include <sched.h>

#include <boost/asio/strand.hpp>

#include "internal/pkg/runtime/guard.h"

namespace runtime {
namespace {

// The CPUs this process may run on (taskset, cgroups), not every core of the machine.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

IoRuntime::IoRuntime(unsigned threads, unsigned blockingThreads)
    : threads_(threads ? threads : UsableCpus()),
      ctx_(static_cast<int>(threads_)),
      blocking_(blockingThreads ? blockingThreads : 1) {}

IoRuntime::~IoRuntime() {
  Stop();
  blocking_.join();
}

void IoRuntime::Start() {
  if (!pool_.empty()) return;
  work_ =
      std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          ctx_.get_executor());
  pool_.reserve(threads_);
  for (unsigned i = 0; i < threads_; ++i) pool_.emplace_back([this] { RunLoop(); });
}

void IoRuntime::Stop() {
  if (pool_.empty()) return;
  work_.reset();
  ctx_.stop();
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
  pool_.clear();
  ctx_.restart();
}

void IoRuntime::RunLoop() {
  // An exception escaping a completion handler leaves run(); it is a fault of that one
  // handler, so it is logged and this thread goes back to the loop.
  for (;;) {
    try {
      ctx_.run();
      return;
    } catch (...) {
      LogFault("event loop", std::current_exception());
    }
  }
}

IoRuntime& Io() {
  static IoRuntime* rt = new IoRuntime();  // never destroyed: threads may outlive statics
  return *rt;
}

boost::asio::any_io_executor MakeStrand(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) {
    return boost::asio::make_strand(*io);
  }
  return boost::asio::make_strand(ex);
}

}  // namespace runtime
