#include "internal/pkg/runtime/guard.h"

#include "internal/pkg/log/log.h"

namespace runtime {

std::string StackTrace() { return logging::StackTrace(); }

void LogFault(std::string_view where, std::exception_ptr fault) {
  std::string reason = "unknown fault";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  logging::Error("panic", {{"where", where}, {"reason", reason}, {"stack", StackTrace()}});
}

}  // namespace runtime
