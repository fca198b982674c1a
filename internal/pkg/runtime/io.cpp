#include "internal/pkg/runtime/io.h"

namespace runtime {

IoRuntime::IoRuntime(unsigned threads, unsigned blockingThreads)
    : threads_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())),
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
  for (unsigned i = 0; i < threads_; ++i) pool_.emplace_back([this] { ctx_.run(); });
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

IoRuntime& Io() {
  static IoRuntime* rt = new IoRuntime();  // never destroyed: threads may outlive statics
  return *rt;
}

}  // namespace runtime
