/*
 * Tests the admin console at two levels: Exec called directly with a command text, and a Console
 * serving a unix socket that a blocking client talks to. Both levels use a fake hall that records
 * its calls as text, so a test can compare the reply and the effect separately. The socket fixture
 * gives each test its own directory, starts the runtime before a console exists and closes the
 * console before the runtime stops. Hall calls can arrive on runtime threads while the test thread
 * reads the record, so a mutex guards it.
 */
#include "internal/cmdline/console.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"

namespace cmdline {
namespace {

namespace fs = std::filesystem;

// Records a call before judging it, so even a refused command shows which arguments the parser
// passed on.
class FakeHall : public HallCommands {
 public:
  runtime::Status AddIP(const std::string& ip, std::uint32_t id, int group) override {
    Record(fmt::format("add {} {} {}", ip, id, group));
    // Groups 1 to 4 are accepted. In the table below, group 7 is too high, and "x,y" arrives as id
    // 0 and group 0, which is too low; both give the text that Exec returns as its reply.
    if (group < 1 || group > 4) return runtime::Fail("ill-arguments");
    return runtime::Ok();
  }
  runtime::Status RemoveIP(const std::string& ip, std::uint32_t id, int group) override {
    Record(fmt::format("remove {} {} {}", ip, id, group));
    if (group < 1 || group > 4) return runtime::Fail("ill-arguments");
    return runtime::Ok();
  }
  void SetReconnectIP(const std::string& key, const std::string& ip) override {
    Record("reconnect " + key + " " + ip);
  }
  void Lock(std::uint32_t id) override { Record(fmt::format("lock {}", id)); }
  void Unlock(std::uint32_t id) override { Record(fmt::format("unlock {}", id)); }

  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    // Hands over the record and leaves an empty one under a single lock, so no call is lost or
    // reported twice between two table rows.
    return std::exchange(calls_, {});
  }

 private:
  void Record(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The rows share one hall and one print list. The expected calls show where a text was stopped: a
// wrong parameter count never reaches the hall, while a wrong group does.
TEST(ConsoleExec, CommandTable) {
  FakeHall hall;
  std::vector<std::string> printed;
  auto print = [&](std::string_view s) { printed.emplace_back(s); };
  struct Case {
    std::string cmd, reply;
    std::vector<std::string> calls;
  } cases[] = {
      {"lua ADDIP(1.2.3.4,1001,3)", "exec cmd success", {"add 1.2.3.4 1001 3"}},
      {"lua ADDIP(1.2.3.4,1001,7)", "ill-arguments", {"add 1.2.3.4 1001 7"}},
      {"lua ADDIP(1.2.3.4,x,y)", "ill-arguments", {"add 1.2.3.4 0 0"}},
      {"lua ADDIP(1.2.3.4,1001)", "'lua ADDIP(1.2.3.4,1001)' is not supported ", {}},
      {"lua REMOVEIP(1.2.3.4,1001,4)", "exec cmd success", {"remove 1.2.3.4 1001 4"}},
      {"lua ip=10.0.0.1", "exec cmd success", {"reconnect ip 10.0.0.1"}},
      {"lua LOCKHALL(1001,1002)", "exec cmd success", {"lock 1001", "lock 1002"}},
      {"lua UNLOCKHALL(5)", "exec cmd success", {"unlock 5"}},
      {"lua FOO(1)", "'lua FOO(1)' is not supported ", {}},
      {"lua", "'lua' is not supported ", {}},
      {"set something else", "exec cmd success", {}},
      {"info", "exec cmd success", {}},
      {"reload", "exec cmd success", {}},
      {"info\n", "unknow cmd: info\n", {}},
      {"luaaddip(1,2,3)", "unknow cmd: luaaddip(1,2,3)", {}},
      {"hello world", "unknow cmd: hello world", {}},
      {"", "unknow cmd: ", {}},
      // Short commands are errors, never faults.
      {"set", "missing arguments: set", {}},
      {"set log_level", "missing arguments: set log_level", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(Exec(c.cmd, &hall, print), c.reply);
    EXPECT_EQ(hall.Take(), c.calls);
  }
  // Checked once after all rows: only the exact texts "info" and "reload" print. "info" with a
  // line feed is an unknown command and adds nothing.
  EXPECT_EQ(printed, (std::vector<std::string>{"exec info", "exec reload"}));
  // Without a hall, a well-formed lua command is answered with a text instead of calling through
  // the null pointer.
  EXPECT_EQ(Exec("lua LOCKHALL(1)", nullptr, print), "hall directory is not ready");
}

TEST(ConsoleExec, SetLogLevel) {
  auto before = logging::GetLevel();
  // Starting from info makes the step to debug visible; if the level were already debug, the next
  // check would pass even if the command did nothing.
  ASSERT_TRUE(logging::SetLevel("info").has_value());
  EXPECT_EQ(Exec("set log_level debug", nullptr), "exec cmd success");
  EXPECT_EQ(logging::GetLevel(), logging::Level::Debug);
  // A refused name is answered with the logger's error and changes nothing; the line feed
  // is part of the level name.
  struct Case {
    std::string cmd, reply;
  } refused[] = {
      {"set log_level warn\n", "unrecognized level: \"warn\\n\""},
      {"set log_level nonsense", "unrecognized level: \"nonsense\""},
      {"set log_level debug extra", "exec cmd success"},  // words past the third are ignored
  };
  // The level must read Debug after each row: the first two are refused, and the third sets debug
  // once more.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(Exec(c.cmd, nullptr), c.reply);
    EXPECT_EQ(logging::GetLevel(), logging::Level::Debug);
  }
  (void)logging::SetLevel(logging::LevelName(before));
}

// A blocking unix-socket client with a receive limit.
class UnixClient {
 public:
  explicit UnixClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Ten seconds without data make read fail, so a silent server ends in "<closed>" and a failed
    // check instead of a hanging test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~UnixClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Sends the text as it stands, with no terminator, and takes a single read as the whole reply,
  // so replies must stay within 2048 bytes. "<closed>" stands for end of stream, a read error and
  // an expired limit alike.
  std::string Ask(const std::string& cmd) {
    if (::write(fd_, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return "<write>";
    char buf[2048];
    auto n = ::read(fd_, buf, sizeof(buf));
    return n <= 0 ? "<closed>" : std::string(buf, n);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests off each other's
    // socket.
    dir = fs::temp_directory_path() /
          fs::path("console_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "loginsvr.sock").string();
    rt.Start();
  }
  void TearDown() override {
    // The console closes while the runtime threads still run, and the directory goes last because
    // the socket lies in it. The pointer is null when a test reset the console itself.
    if (console) console->Close();
    rt.Stop();
    fs::remove_all(dir);
  }
  // Serve is spawned only once Listen has succeeded; otherwise the error goes back to the test,
  // and the console object stays until it is reset or replaced.
  runtime::Status StartConsole() {
    ConsoleOptions opt;
    opt.path = path;
    opt.hall = hall;
    opt.print = [](std::string_view) {};
    console = Console::New(rt.executor(), opt);
    auto st = console->Listen();
    if (st) boost::asio::co_spawn(rt.executor(), console->Serve(), boost::asio::detached);
    return st;
  }

  // Declared before the console, so it is destroyed after it; the console is built on this
  // runtime's executor.
  runtime::IoRuntime rt{2, 1};
  fs::path dir;
  std::string path;
  std::shared_ptr<FakeHall> hall = std::make_shared<FakeHall>();
  std::shared_ptr<Console> console;
};

TEST_F(ConsoleTest, ServesCommandsOnThePrivateSocket) {
  ASSERT_TRUE(StartConsole().has_value());
  struct stat st {};
  // lstat examines the entry itself, so a symbolic link pointing to a socket would not pass.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  logging::Capture cap;
  UnixClient cl(path);
  ASSERT_TRUE(cl.ok());
  // All these questions use one connection, which shows that an error reply does not end the
  // session.
  EXPECT_EQ(cl.Ask("lua LOCKHALL(9)"), "exec cmd success");
  EXPECT_EQ(cl.Ask("info\n"), "unknow cmd: info\n");
  EXPECT_EQ(cl.Ask("set"), "missing arguments: set");
  EXPECT_EQ(cl.Ask("set log_level loud"), "unrecognized level: \"loud\"");
  EXPECT_EQ(cl.Ask("set log_level debug\n"), "unrecognized level: \"debug\\n\"");
  EXPECT_EQ(cl.Ask("lua ADDIP(1.2.3.4,1001,9)"), "ill-arguments");
  // Only two of the six commands reach the hall; group 9 is refused by the hall itself, after
  // being recorded.
  EXPECT_EQ(hall->Take(), (std::vector<std::string>{"lock 9", "add 1.2.3.4 1001 9"}));
  EXPECT_NE(cap.Text().find("receive cmd: lua LOCKHALL(9)"), std::string::npos);
  // A second client at the same time.
  UnixClient other(path);
  EXPECT_EQ(other.Ask("reload"), "exec cmd success");
  // The first client asks again while the second is still connected, so neither connection
  // displaces the other.
  EXPECT_EQ(cl.Ask("reload"), "exec cmd success");
}

TEST_F(ConsoleTest, StaleSocketIsReplacedOtherFilesAreLeftAlone) {
  {  // a socket file left by an earlier process
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    // bind creates the file and closing the descriptor does not remove it. The leftover would make
    // another bind to this path fail unless Listen clears it first.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(StartConsole().has_value());
  UnixClient cl(path);
  EXPECT_EQ(cl.Ask("info"), "exec cmd success");
  console->Close();
  console.reset();

  // Removing a missing file is no error here, so the path is free whether or not Close already
  // deleted the socket.
  fs::remove(path);
  { std::ofstream(path) << "precious"; }
  auto st = StartConsole();
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 tests for a prefix; the rest of the message is the system's reason and
  // is left open.
  EXPECT_EQ(st.error().message().rfind("remove loginsvr.sock error: ", 0), 0u);
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
  console.reset();

  logging::Capture cap;
  // Start meets the same plain file, but here the failure is looked for in the log rather than in
  // a returned status.
  auto c = Start(rt.executor(), ConsoleOptions{.path = path});
  EXPECT_NE(cap.Text().find("remove loginsvr.sock error: "), std::string::npos);
}

// The child reports through its exit code: 0 for no answer, 1 for an answer received, 3 for a
// failed change of user, 4 for a failed connect. Only 0 passes.
TEST_F(ConsoleTest, ForeignUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(StartConsole().has_value());
  ::chmod(path.c_str(), 0666);  // let the other user reach the socket at all
  ::chmod(dir.c_str(), 0777);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child of a threaded process may only make plain system calls: no allocation.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  static const char kCmd[] = "lua LOCKHALL(1)";
  if (pid == 0) {
    // The group must change first; once the root user id is given up, setgid would no longer be
    // permitted.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
    // With MSG_NOSIGNAL a closed peer gives an error instead of SIGPIPE, which would kill the
    // child and break the WIFEXITED check. The size leaves out the terminating zero.
    if (::send(fd, kCmd, sizeof(kCmd) - 1, MSG_NOSIGNAL) < 0) ::_exit(0);  // closed already
    char buf[64];
    ::_exit(::read(fd, buf, sizeof(buf)) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(hall->Take().empty());
  // The server's own user still gets an answer, so the child was not turned away merely because
  // the console was down.
  UnixClient own(path);
  EXPECT_EQ(own.Ask("lua LOCKHALL(1)"), "exec cmd success");
}

}  // namespace
}  // namespace cmdline
