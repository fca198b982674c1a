/*
 * Producers append text to a shared buffer under one mutex, while a single thread swaps that
 * buffer for its own empty one and writes it with the mutex released. Spans mark where each
 * stream's run ends, so one buffer keeps the order across streams. Flush takes a ticket number and
 * waits until the thread reports it done.
 */
#include "internal/pkg/log/line_sink.h"

#include <unistd.h>

#include <cerrno>

namespace logging {

LineSink::LineSink(Writer writer, Options options)
    : writer_(std::move(writer)), options_(options) {
  if (options_.capacity == 0) options_.capacity = 1;
  buf_.reserve(options_.capacity);
  thread_ = std::thread([this] { Run(); });
}

LineSink::~LineSink() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void LineSink::Put(std::string_view text, int stream) {
  std::unique_lock lock(mu_);
  if (!buf_.empty() && buf_.size() + text.size() > options_.capacity) {
    ++blocked_;
    work_.notify_one();
    room_.wait(lock, [&] { return buf_.empty() || buf_.size() + text.size() <= options_.capacity; });
    --blocked_;
  }
  const std::size_t wake = options_.capacity / 4;
  // Only the append that passes the mark notifies: with capacity 400 the mark is 100, so growing
  // from 90 to 110 wakes the writer and from 110 to 130 does not.
  const bool crossed = buf_.size() < wake && buf_.size() + text.size() >= wake;
  buf_.append(text);
  if (!runs_.empty() && runs_.back().stream == stream) {
    runs_.back().end = buf_.size();
  } else {
    runs_.push_back({stream, buf_.size()});
  }
  if (crossed) work_.notify_one();
}

void LineSink::Flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t wanted = ++flushWanted_;
  work_.notify_one();
  flushed_.wait(lock, [&] { return flushDone_ >= wanted; });
}

void LineSink::Run() {
  std::string out;
  std::vector<Span> runs;
  out.reserve(options_.capacity);
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait_for(lock, options_.interval, [&] {
      return stopping_ || (blocked_ > 0 && !buf_.empty()) || flushWanted_ != flushDone_ ||
             buf_.size() >= options_.capacity / 4;
    });
    // Read under the same lock as the swap, so every ticket up to this one covers text already
    // taken; a later Flush waits for another round.
    const std::uint64_t wanted = flushWanted_;
    const bool stop = stopping_;
    out.swap(buf_);
    runs.swap(runs_);
    room_.notify_all();
    lock.unlock();
    std::size_t from = 0;
    for (const Span& r : runs) {
      // An exception leaving the thread would end the process.
      try {
        writer_(r.stream, std::string_view(out).substr(from, r.end - from));
      } catch (...) {  // an output that failed (a log file that cannot be reopened)
      }
      from = r.end;
    }
    out.clear();
    runs.clear();
    if (out.capacity() > 2 * options_.capacity) std::string().swap(out);  // after a huge line
    lock.lock();
    flushDone_ = wanted;
    flushed_.notify_all();
    // Text put during the unlocked write is still in buf_, so stopping then takes another round.
    if (stop && buf_.empty()) return;
  }
}

LineSink::Writer LineSink::ToDescriptors() {
  return [](int fd, std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to say it
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

}  // namespace logging
