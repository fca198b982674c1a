// The bad-word dictionary: the process-wide word filter, loaded from an HTTP server at
// start-up and reloaded when the list's Content-MD5 changes.
//
// The filter is built aside and published by swapping one pointer: readers never wait for
// a reload and never see a half-built list.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"
#include "internal/pkg/utils/wordfilter.h"

namespace badwords {

inline constexpr std::string_view ErrDictionaryURLEmpty = "dictionary url empty";
inline constexpr std::string_view ErrMustSetLogger = "must be set Logger";

class Logger {
 public:
  virtual ~Logger() = default;
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    Debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Error(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Info(fmt::format(f, std::forward<A>(a)...));
  }

  virtual void Debug(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
};

// Plain date-stamped lines "[DEBUG] msg", "[INFO] msg", "[ERROR] msg": debug only at
// level 0, info at 0 or 1, errors always.
class DefaultLogger : public Logger {
 public:
  explicit DefaultLogger(std::int8_t level, std::FILE* out = stdout) : level_(level), out_(out) {}
  void SetLevel(std::int8_t v) { level_.store(v); }
  void Debug(std::string_view msg) override;
  void Error(std::string_view msg) override;
  void Info(std::string_view msg) override;

 private:
  std::atomic<std::int8_t> level_;
  std::FILE* out_;
};

struct Config {
  std::string DictURL;
  int CheckInterval = 0;  // seconds between change checks; below 1: no automatic update
  std::shared_ptr<badwords::Logger> Logger;

  void SetDictURL(std::string v) { DictURL = std::move(v); }
};

// Interval 600 and a DefaultLogger at `logLevel`.
Config DefaultConfig(std::int8_t logLevel);

// The updater's clock and wait; tests move both instead of sleeping.
struct Ticking {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  std::function<boost::asio::awaitable<void>(TimePoint)> waitUntil;
};
Ticking SteadyTicking();

// One dictionary; the process has one (the functions below), tests make their own.
class Dictionary {
 public:
  Dictionary() = default;
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Keeps `conf`, loads the list and starts AutoUpdate as a task of its own.
  boost::asio::awaitable<runtime::Status> Init(Config conf);
  // None before the first successful load.
  std::shared_ptr<const pkgutils::WordFilter> Filter() const;
  bool IsOK() const { return isOK_.load(); }
  // One change check and, when the list changed, one load.
  boost::asio::awaitable<runtime::Status> UpdateDict();
  // Every CheckInterval seconds: UpdateDict; one updater at a time; ends on Stop().
  boost::asio::awaitable<void> AutoUpdate();
  // Ends a running updater.
  void Stop();
  // Replaces the updater's clock (before AutoUpdate starts).
  void SetTicking(Ticking t);
  // 0 idle, 1 starting, 2 running.
  std::int32_t AutoRunning() const { return autoRunning_.load(); }

 private:
  struct StopSignal;
  boost::asio::awaitable<runtime::Result<bool>> CheckModified();
  boost::asio::awaitable<runtime::Status> FetchDict();
  Config ConfigCopy() const;

  mutable std::mutex mu_;  // guards config_ and dictLastMD5_
  Config config_;
  std::string dictLastMD5_;
  // The published filter; its lock is held only to copy or swap the pointer.
  mutable std::mutex filterMu_;
  std::shared_ptr<const pkgutils::WordFilter> filter_;
  std::atomic<bool> isOK_{false};
  std::atomic<std::int32_t> autoRunning_{0};
  std::shared_ptr<StopSignal> stop_;  // made when the updater starts; guarded by mu_
  Ticking ticking_ = SteadyTicking();  // guarded by mu_
};

// The process's dictionary. Init also makes it the source of pkgutils::ValidateBadWord
// and ReplaceBadWord.
boost::asio::awaitable<runtime::Status> Init(Config conf);
std::shared_ptr<const pkgutils::WordFilter> Filter();
boost::asio::awaitable<runtime::Status> UpdateDict();
boost::asio::awaitable<void> AutoUpdate();

// Lower-case hex of the digest a Content-MD5 value announces ("" for an empty value).
std::string DigestHex(std::string_view contentMD5);
// Adds the lines of `body` to `filter`: line ends "\n" or "\r\n" removed, lines longer
// than 4096 bytes added in pieces of at most 4096 bytes.
void AddLines(pkgutils::WordFilter& filter, std::string_view body);

}  // namespace badwords
