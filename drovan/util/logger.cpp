/*
 * Keeps the process-wide logger in one shared slot that is read and replaced atomically, so a
 * caller's logger stays alive even when another takes its place.
 */
#include "drovan/util/logger.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "internal/pkg/log/log.h"

namespace drovan::util {
namespace {

class StdoutLogger : public Logger {
 public:
  void Write(std::string_view level, std::string_view text) override {
    std::string line(level);
    line += ' ';
    line += text;
    logging::Plain(stdout, line);
  }
};

std::shared_ptr<Logger>& Current() {
  // Never destroyed: connection tasks may still log while the process exits.
  static auto* current = new std::shared_ptr<Logger>(std::make_shared<StdoutLogger>());
  return *current;
}

}  // namespace

std::shared_ptr<Logger> GetLogger() { return std::atomic_load(&Current()); }

void SetLogger(std::shared_ptr<Logger> logger) {
  // The slot never holds null, so users of GetLogger need no check.
  if (!logger) logger = std::make_shared<StdoutLogger>();
  std::atomic_store(&Current(), std::move(logger));
}

}  // namespace drovan::util
