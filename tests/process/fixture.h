// The real loginsvr binary as a child process: a run directory holding a link to the
// binary and the two configuration files (found beside the executable), the platform
// simulator and the HTTP fake of the bad-word list and the hall IP groups in this test
// process, and one Redis server for the test binary.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/pkg/runtime/io.h"
#include "tests/platform/platformsim.h"
#include "tests/platform/userserver.h"
#include "tests/support/http_fake.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace proctest {

using namespace std::chrono_literals;

// Longest wait for one log line or for the process to end.
inline constexpr std::chrono::milliseconds kWait = 20s;

// The user server's account and the hall it announces (in the safe-mode IP group).
inline constexpr std::string_view kUser = "demo";
inline constexpr std::string_view kPassword = "demo-pass";
inline constexpr std::uint32_t kUserID = 10001;
inline constexpr std::uint32_t kHall = 64001;
inline constexpr std::uint16_t kHallPort = 9200;

// The outside services of one run: platform simulator (center, parent, user server) and
// HTTP documents.
class Services {
 public:
  Services();
  ~Services();
  platformsim::Platform& platform() { return platform_; }
  testsupport::HttpFake& http() { return http_; }

 private:
  runtime::IoRuntime io_{2, 1};
  platformsim::Platform platform_;
  platformsim::UserServer users_;
  testsupport::HttpFake http_;
};

class RunDir {
 public:
  // The sample configuration pointed at `services` (null: at nothing), every listener
  // on a port of the kernel's choosing.
  explicit RunDir(Services* services);
  YAML::Node& cfg() { return cfg_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string File(std::string_view name) const { return dir_.File(name); }
  // Writes loginsvr.yaml (unless `withMain` is false) and thirdparty.yaml.
  void Write(bool withMain = true) const;

 private:
  testsupport::TempDir dir_{"proc"};
  YAML::Node cfg_;
};

class Server {
 public:
  // Starts ./loginsvr inside `dir` (writing its files first).
  explicit Server(const RunDir& dir, bool withMain = true);
  ~Server();

  // Waits until the output holds `text`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = kWait);
  // Waits until the process ended; its "exited with status N" text (or "running").
  std::string WaitExit(std::chrono::milliseconds limit = kWait);
  // SIGTERM, then the exit text.
  std::string Terminate();
  std::string Output() const;
  pid_t pid() const { return proc_->pid(); }

 private:
  std::string log_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
};

// Polls without a fixed sleep of its own: each check is cheap, the limit bounds the wait.
template <class Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Runs a program to its end (bounded); its exit text and output.
struct Finished {
  std::string exitText, output;
};
Finished RunToEnd(const std::string& binary, const std::vector<std::string>& args,
                  const std::string& logPath, std::chrono::milliseconds limit = kWait);

// The port of the first line "<prefix><port>" in `out`; 0 when absent.
std::uint16_t PortAfter(const std::string& out, std::string_view prefix);

// One HTTP/1.0 GET on 127.0.0.1: the whole response ("" when it cannot connect).
std::string HttpGet(std::uint16_t port, std::string_view path);

}  // namespace proctest
