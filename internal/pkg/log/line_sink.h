// Whole lines handed to one writer thread, written in the order they were put.
//
// Put copies the line into a bounded buffer under a short lock and returns; the
// writer takes the whole buffer at once and writes it outside the lock, when the
// buffer grows past a quarter of its capacity, on an interval, or on Flush. A full
// buffer makes Put wait for room: no line is ever dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace logging {

class LineSink {
 public:
  // Writes a run of whole lines put for `stream`; called on the writer thread only.
  // Runs of different streams are written in the order they were put.
  using Writer = std::function<void(int stream, std::string_view)>;
  struct Options {
    std::size_t capacity = std::size_t{4} << 20;  // bytes waiting at most
    std::chrono::milliseconds interval{200};      // longest a line waits unwritten
  };

  LineSink(Writer writer, Options options);
  explicit LineSink(Writer writer) : LineSink(std::move(writer), Options{}) {}
  // Writes what is left, then stops the writer.
  ~LineSink();
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  // Queues `text` (one or more lines, each ending in '\n'). A text larger than the
  // capacity is taken whole once the buffer is empty.
  void Put(std::string_view text, int stream = 0);
  // Returns once everything put before the call is written.
  void Flush();

  // A writer onto file descriptors (the stream number is the descriptor): write(2)
  // until every byte is out.
  static Writer ToDescriptors();

 private:
  void Run();

  Writer writer_;
  Options options_;
  std::mutex mu_;
  std::condition_variable work_;     // the writer waits for lines or a flush
  std::condition_variable room_;     // Put waits for room
  std::condition_variable flushed_;  // Flush waits for its lines
  struct Span {
    int stream;
    std::size_t end;  // offset in buf_ just past the run
  };
  std::string buf_;
  std::vector<Span> runs_;
  std::uint64_t flushWanted_ = 0;
  std::uint64_t flushDone_ = 0;
  std::size_t blocked_ = 0;  // Put calls waiting for room
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace logging
