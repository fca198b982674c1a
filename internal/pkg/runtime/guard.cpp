#include "internal/pkg/runtime/guard.h"

#define BOOST_STACKTRACE_GNU_SOURCE_NOT_REQUIRED 1
#include <boost/stacktrace.hpp>
#include <sstream>

#include "internal/pkg/log/log.h"

namespace runtime {

std::string StackTrace() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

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
