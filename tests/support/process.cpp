/*
 * Finds server binaries, reads their logs and runs them as children of the test. Spawn queues a
 * fork job for one long-lived thread and waits for the pid, which the returned ChildProcess then
 * owns. Running, Stop and the destructor share done_: it is set once the child is reaped or found
 * gone, and from then on the pid, which the kernel may give to another process, is no longer
 * signalled. ChildProcess takes no lock, so calls on one object must not overlap between threads.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace testsupport {

namespace {

// The file type is checked too because access with X_OK also succeeds on a searchable directory. A
// missing path gives false, not an exception, thanks to the error_code.
bool Executable(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

runtime::Result<std::string> FindBinary(std::string_view name, const std::string& explicitPath) {
  if (!explicitPath.empty()) {
    if (Executable(explicitPath)) return explicitPath;
    return runtime::Fail(std::string(name) + " not found: " + explicitPath +
                         " does not exist or is not executable");
  }
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    // With "/a:/b" the first pass stores "/a" and leaves "/b"; the second finds no colon, stores
    // the whole rest and breaks.
    while (!rest.empty()) {
      auto colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.emplace_back("/usr/sbin");
  dirs.emplace_back("/usr/bin");
  for (const auto& dir : dirs) {
    // An empty entry, as in "/a::/b", would turn into a lookup in the root directory.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    if (Executable(candidate)) return candidate;
  }
  return runtime::Fail(std::string(name) +
                       " not found in PATH, /usr/sbin or /usr/bin (run scripts/setup)");
}

std::string LogTail(const std::string& path, std::size_t lines) {
  std::ifstream in(path);
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    // Holds at most `lines` lines in memory: with a limit of 2 and a file of a, b, c, reading c
    // drops a.
    if (tail.size() > lines) tail.pop_front();
  }
  std::string out;
  for (const auto& l : tail) out += l + "\n";
  return out;
}

std::uintmax_t LogSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  // On an error file_size returns the largest uintmax_t, which would be useless as a start offset
  // for LogHas.
  return ec ? 0 : n;
}

bool LogHas(const std::string& path, std::string_view text, std::uintmax_t from) {
  std::ifstream in(path, std::ios::binary);
  // `from` is a byte offset, so the file is opened in binary mode. With a LogSize taken before a
  // launch, text from earlier launches in the same file does not match.
  if (!in || !in.seekg(static_cast<std::streamoff>(from))) return false;
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return rest.find(text) != std::string::npos;
}

namespace {

// fork + exec on the calling thread; the child's death signal is bound to that thread.
runtime::Result<pid_t> ForkExec(const std::string& binary, const std::vector<std::string>& args,
                                const std::string& logPath) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argvStore;
  argvStore.push_back(binary);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argvStore, so it must be complete by now: a later push_back could
  // reallocate it and leave them dangling.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_APPEND keeps the output of earlier children. O_CLOEXEC applies to this descriptor only; the
  // copies dup2 makes for stdout and stderr survive exec.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return runtime::Fail("cannot open " + logPath + ": " + std::strerror(errno));
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(logFd);
    if (devNull >= 0) ::close(devNull);
    return runtime::Fail("fork for " + binary + ": " + std::strerror(err));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal would ever come; the changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    // Descriptors of the test (listening sockets above all) must not live on in the server.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::setpgid(0, 0);
    // The test's blocked or ignored signals must not leak into the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(binary.c_str(), argv.data());
    // Reached only when execv fails. The message goes to the log, and status 127 is what Running
    // later reports.
    const char msg[] = "exec failed\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(logFd);
  if (devNull >= 0) ::close(devNull);
  return pid;
}

// The one thread that forks every server. It lives as long as the process, so a server gets its
// death signal when the test process ends, not when the thread that asked for it ends. Its state
// is never freed: it must outlive static destructors that still stop servers.
class Spawner {
 public:
  // Initialisation of a local static is thread-safe, so callers racing here on first use still get
  // one spawner and one thread.
  static Spawner& Get() {
    static Spawner* spawner = new Spawner;
    return *spawner;
  }

  runtime::Result<pid_t> Run(const std::string& binary, const std::vector<std::string>& args,
                             const std::string& logPath) {
    // Capturing by reference works because Run blocks in result.get() until the task has run, so
    // the arguments outlive it.
    std::packaged_task<runtime::Result<pid_t>()> task(
        [&] { return ForkExec(binary, args, logPath); });
    // The future has to be taken before the task is moved into the queue.
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::unique_lock lock(mu_);
        // The predicate covers a task queued before this thread began to wait, whose notify would
        // otherwise be missed, as well as spurious wakeups.
        cv_.wait(lock, [this] { return !queue_.empty(); });
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // Forking without the lock lets other threads queue their tasks meanwhile.
        lock.unlock();
        task();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<runtime::Result<pid_t>()>> queue_;
};

}  // namespace

// Success means only that fork worked. A failed exec shows up later, as a child that exited with
// status 127.
runtime::Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(
    const std::string& binary, const std::vector<std::string>& args, const std::string& logPath) {
  auto pid = Spawner::Get().Run(binary, args, logPath);
  if (!pid) return runtime::Fail(pid.error());
  return std::unique_ptr<ChildProcess>(new ChildProcess(*pid));
}

ChildProcess::~ChildProcess() { Stop(); }

void ChildProcess::Reaped(int status) {
  done_ = true;
  if (WIFEXITED(status)) {
    exitText_ = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    exitText_ = "killed by signal " + std::to_string(WTERMSIG(status));
  } else {
    exitText_ = "ended";
  }
}

bool ChildProcess::Running() {
  if (done_) return false;
  int status = 0;
  // Not a mere query: WNOHANG returns 0 while the child lives, but once it has exited this call
  // reaps it and the status can't be fetched again.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    Reaped(status);
    return false;
  }
  // The child was already reaped elsewhere or SIGCHLD is ignored, so its status is lost.
  if (r < 0 && errno == ECHILD) {
    done_ = true;
    exitText_ = "gone";
    return false;
  }
  return true;
}

// The first Running call makes a repeated Stop a no-op and spares a child that has already ended
// the signal.
void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    // Polling every 5 ms returns soon after the child exits instead of sleeping out the whole
    // grace period.
    if (!Running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL can't be caught, so a blocking wait is enough here; it is only restarted when a signal
  // interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  Reaped(status);
}

}  // namespace testsupport
