/*
 * Turns caught exceptions into text and logs them with a stack, which is taken when logging, not
 * where the exception was thrown.
 */
#include "internal/pkg/runtime/guard.h"

#include "internal/pkg/log/log.h"

namespace runtime {

std::string StackTrace() { return logging::StackTrace(); }

// `fault` must not be null: rethrowing needs an exception.
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

void LogFault(std::string_view where, std::exception_ptr fault) {
  logging::Error("panic",
                 {{"where", where}, {"reason", FaultText(fault)}, {"stack", StackTrace()}});
}

}  // namespace runtime
