// The framework's own logger: plain date-stamped lines on standard output
// ("2006/01/02 15:04:05 [ERROR] text"), apart from the service's structured log.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

namespace drovan::util {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Write(std::string_view level, std::string_view text) = 0;

  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    Write("[DEBUG]", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Write("[ERROR]", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    Write("[INFO]", fmt::format(f, std::forward<Args>(args)...));
  }
};

// The process-wide logger (standard output unless replaced).
std::shared_ptr<Logger> GetLogger();
// Replaces it (tests); nullptr restores the default. Not for use while calls run.
void SetLogger(std::shared_ptr<Logger> logger);

}  // namespace drovan::util
