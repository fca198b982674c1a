// A size-rotated log file: at `maxBytes` the file is renamed with a UTC time stamp,
// a new one is opened, and the old one is gzip-compressed off the logging thread.
// At most `maxBackups` compressed files are kept, none older than `maxAgeDays`.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace logging {

struct RotationPolicy {
  std::size_t maxBytes = std::size_t{1024} * 1024 * 1024;
  int maxBackups = 3;
  int maxAgeDays = 7;
};

class RotatingGzipSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingGzipSink(std::string path, RotationPolicy policy = {});
  ~RotatingGzipSink() override;

  // Writes whole lines (each ending in '\n'), rotating between lines, and flushes.
  void Append(std::string_view lines);
  // Waits until every rotated file is compressed and pruned (tests, shutdown).
  void WaitIdle();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void AppendLocked(std::string_view lines);
  void Open();
  void Rotate();
  void CompressLoop();
  void Prune();

  std::string path_;
  RotationPolicy policy_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;

  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  std::deque<std::string> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread compressor_;
};

}  // namespace logging
