#include "internal/pkg/runtime/io.h"

#include <sched.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "internal/pkg/runtime/guard.h"

namespace runtime {
namespace asio = boost::asio;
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

// Marks a loop's io_context with its runtime, so an executor leads back to it.
class LoopOwner final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopOwner(asio::execution_context& ctx, IoRuntime* rt = nullptr)
      : service(ctx), owner(rt) {}
  void shutdown() override {}
  IoRuntime* const owner;
};

thread_local LoopSlot tLoop;

// From this many loops on, the first (the process-wide services') takes no clients.
constexpr unsigned kClientFreeFrom = 4;

}  // namespace

// One loop's io_context. Hint 1: one thread runs it, so work it posts for itself skips the
// shared queue's lock; it still takes work from other threads safely.
class IoRuntime::Loop : public asio::io_context {
 public:
  Loop() : io_context(1) {}
  // Destroys the pending work and operations, leaving the services in place.
  void Shutdown() { shutdown(); }
};

IoRuntime::IoRuntime(unsigned threads, unsigned blockingThreads)
    : blocking_(blockingThreads ? blockingThreads : 1) {
  const unsigned n = threads ? threads : UsableCpus();
  loops_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    asio::make_service<LoopOwner>(*loops_.back(), this);
  }
}

IoRuntime::~IoRuntime() {
  Stop();
  blocking_.join();
  // Work pending on one loop may hold objects of another (a task's frame holding a
  // channel or a socket of another loop): every loop drops its work while all of them
  // still exist. A second round takes what the first one posted across.
  for (int round = 0; round < 2; ++round) {
    for (auto& l : loops_) l->Shutdown();
  }
}

asio::io_context& IoRuntime::context(unsigned loop) { return *loops_[loop]; }

asio::any_io_executor IoRuntime::NextExecutor() {
  const unsigned n = next_.fetch_add(1, std::memory_order_relaxed);
  // Over a few loops the first one's share of the clients is worth more than its quiet.
  const unsigned i = Loops() >= kClientFreeFrom ? 1 + n % (Loops() - 1) : n % Loops();
  return loops_[i]->get_executor();
}

void IoRuntime::Start() {
  if (!pool_.empty()) return;
  work_.reserve(loops_.size());
  for (auto& l : loops_) work_.push_back(asio::make_work_guard(*l));
  pool_.reserve(loops_.size());
  for (unsigned i = 0; i < Loops(); ++i) pool_.emplace_back([this, i] { RunLoop(i); });
}

void IoRuntime::Stop() {
  if (pool_.empty()) return;
  work_.clear();
  for (auto& l : loops_) l->stop();
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
  pool_.clear();
  for (auto& l : loops_) l->restart();
}

void IoRuntime::RunLoop(unsigned loop) {
  tLoop = {this, loop};
  auto& ctx = *loops_[loop];
  // An exception escaping a completion handler leaves run(); it is a fault of that one
  // handler, so it is logged and this thread goes back to the loop.
  for (;;) {
    try {
      ctx.run();
      break;
    } catch (...) {
      LogFault("event loop", std::current_exception());
    }
  }
  tLoop = {};
}

IoRuntime& Io() {
  static IoRuntime* rt = new IoRuntime();  // never destroyed: threads may outlive statics
  return *rt;
}

IoRuntime* RuntimeOf(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LoopOwner>(ctx)) return nullptr;
  return asio::use_service<LoopOwner>(ctx).owner;
}

asio::any_io_executor SpreadExecutor(const asio::any_io_executor& ex) {
  IoRuntime* rt = RuntimeOf(ex);
  return rt ? rt->NextExecutor() : ex;
}

LoopSlot CurrentLoop() { return tLoop; }

asio::any_io_executor MakeStrand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(ex);
}

}  // namespace runtime
