// ChildProcess: a server binary run as a child of the test, its stdout and stderr in a log
// file, none of the test's other descriptors inherited. The child gets SIGKILL when the test
// process ends, so a crashed or killed test leaves no server behind. Any thread may start one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace testsupport {

// A fixture that could not start; what() says why (binary, log tail).
class FixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long a fixture waits for a server to come up before it gives up.
inline constexpr std::chrono::seconds kStartTimeout{30};
// How long Stop waits after SIGTERM before it sends SIGKILL.
inline constexpr std::chrono::seconds kStopTimeout{10};

// The path of a server binary: `explicitPath` when given (it must exist and be executable),
// else the first `name` found in PATH, /usr/sbin or /usr/bin. The error names the binary.
runtime::Result<std::string> FindBinary(std::string_view name, const std::string& explicitPath);

// The last `lines` lines of a log file ("" when it cannot be read).
std::string LogTail(const std::string& path, std::size_t lines = 30);
// The size of a log file (0 when it does not exist): where the lines of a child started now
// begin, since children append.
std::uintmax_t LogSize(const std::string& path);
// Whether the log file holds `text` past its first `from` bytes.
bool LogHas(const std::string& path, std::string_view text, std::uintmax_t from = 0);

class ChildProcess {
 public:
  // Starts `binary` with `args` (argv[1..]); output goes to `logPath` (appended).
  static runtime::Result<std::unique_ptr<ChildProcess>> Spawn(const std::string& binary,
                                                              const std::vector<std::string>& args,
                                                              const std::string& logPath);
  ~ChildProcess();  // Stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the child has exited (its status is then in exitText()).
  bool Running();
  // "exited with status N" / "killed by signal N" after it ended.
  const std::string& exitText() const { return exitText_; }
  // SIGTERM, then SIGKILL after `grace`; reaps the child. Idempotent.
  void Stop(std::chrono::milliseconds grace = kStopTimeout);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void Reaped(int status);

  pid_t pid_;
  bool done_ = false;
  std::string exitText_;
};

}  // namespace testsupport
