/*
 * Sets up what the process tests need around the real loginsvr binary: simulated platform peers
 * and HTTP documents, a run directory with adapted configuration, and the child process itself. A
 * test builds the services first, then a run directory that takes its ports and addresses from
 * them, then a server started in that directory. The child's output goes to a log file, and the
 * waiting and port-finding helpers work on that text. Small helpers also run a program to its end
 * and fetch a page over a plain socket.
 */
#include "tests/process/fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/redis_server.h"

namespace proctest {

namespace fs = std::filesystem;

namespace {

std::string SourceDir() {
  const char* dir = std::getenv("LOGINSVR_SOURCE_DIR");
  return dir ? dir : LOGINSVR_SOURCE_DIR_DEFAULT;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

platformsim::Platform StartPlatform(runtime::IoRuntime& io) {
  io.Start();
  platformsim::Center::Options center;
  center.parentPass = "test-parent-pass";  // the parent takes any password
  platformsim::Parent::Options parent;
  parent.halls.push_back({kHall, 5, 0x7F000001, kHallPort});
  auto pf = platformsim::Platform::Start(io.executor(), std::move(center), std::move(parent));
  if (!pf) throw std::runtime_error("platform simulator: " + pf.error().message());
  return std::move(*pf);
}

const char* kIPGroups =
    R"({"ipSafeMode":{"64001":["127.0.0.1"]},"ipUnkownGroup":{},"ipWhiteGroup":{},)"
    R"("ipBlackGroup":{}})";

}  // namespace

// Members are initialised in the order of their declaration, so io_ must be declared before
// platform_, and platform_ before users_, which installs its handlers on the parent.
Services::Services() : platform_(StartPlatform(io_)), users_(platform_.parent) {
  users_.SetAccount(kUser, kPassword, kUserID);
  http_.Route("GET", "/badwords.txt", {.status = 200, .body = "badword\nworse\n"});
  http_.Route("GET", "/ipgroup", {.status = 200, .body = kIPGroups});
}

Services::~Services() {
  // The peers are stopped while the io runtime is still running; the runtime goes last.
  platform_.Stop();
  io_.Stop();
}

RunDir::RunDir(Services* services) {
  // Starts from the shipped example and overrides only what a test must control, so other settings
  // of that file reach the server unchanged.
  cfg_ = YAML::LoadFile(SourceDir() + "/configs/examples/loginsvr.yaml");
  auto& redis = testsupport::SharedRedis();
  cfg_["wechat_app_info_redis"]["addr"] = redis.address();
  cfg_["business_redis"]["addr"] = redis.address();
  cfg_["tcp_port"] = 0;
  cfg_["ws_port"] = 0;
  cfg_["http_port"] = 0;
  cfg_["prometheus"]["port"] = 0;
  cfg_["deploy_type"] = 0;
  if (services) {
    cfg_["center"]["port"] = services->platform().center->Port();
    std::string base = services->http().BaseUrl();
    cfg_["dictionary_url"] = base + "/badwords.txt";
    // The %d is written to the configuration as it stands; nothing here fills it in.
    cfg_["hall"]["ip_group_url"] = base + "/ipgroup?hallid=%d";
  } else {
    // Without services the center setting points at a port from ClosedPort, and the example's
    // dictionary and IP-group addresses stay as they are.
    cfg_["center"]["port"] = testsupport::ClosedPort();
  }
  // The link lets the server start as ./loginsvr from inside the run directory.
  fs::create_symlink(LOGINSVR_BINARY, dir_.File("loginsvr"));
}

void RunDir::Write(bool withMain) const {
  if (withMain) {
    YAML::Emitter out;
    out << cfg_;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server is started.
    std::ofstream(dir_.File("loginsvr.yaml")) << out.c_str() << "\n";
  }
  // Overwriting lets Write run more than once on the same directory; otherwise the second copy
  // would throw.
  fs::copy_file(SourceDir() + "/configs/examples/thirdparty.yaml", dir_.File("thirdparty.yaml"),
                fs::copy_options::overwrite_existing);
}

Server::Server(const RunDir& dir, bool withMain) : log_(dir.File("output.log")) {
  dir.Write(withMain);
  // Started from its own directory: the console socket is made in the working directory.
  std::string script = "cd '" + dir.path().string() + "' && exec ./loginsvr";
  // The exec replaces the shell, so the child's pid and exit status are those of loginsvr and
  // Terminate signals it directly. The path stands in single quotes and must not contain one
  // itself.
  auto p = testsupport::ChildProcess::Spawn("/bin/sh", {"-c", script}, log_);
  if (!p) throw std::runtime_error(p.error().message());
  proc_ = std::move(*p);
}

Server::~Server() { proc_->Stop(2s); }

std::string Server::Output() const { return ReadFile(log_); }

bool Server::WaitFor(std::string_view text, std::chrono::milliseconds limit) {
  // Each poll reads the log from its beginning, so text printed before the call also counts.
  return PollUntil([&] { return Output().find(text) != std::string::npos; }, limit);
}

std::string Server::WaitExit(std::chrono::milliseconds limit) {
  if (!PollUntil([&] { return !proc_->Running(); }, limit)) return "running";
  return proc_->exitText();
}

std::string Server::Terminate() {
  ::kill(proc_->pid(), SIGTERM);
  return WaitExit();
}

// Reports a failed start in the returned text instead of throwing, unlike Server.
Finished RunToEnd(const std::string& binary, const std::vector<std::string>& args,
                  const std::string& logPath, std::chrono::milliseconds limit) {
  auto p = testsupport::ChildProcess::Spawn(binary, args, logPath);
  if (!p) return {"not started: " + p.error().message(), ""};
  auto& proc = **p;
  bool ended = PollUntil([&] { return !proc.Running(); }, limit);
  // A program past its limit is stopped before its log is read, yet the result still says
  // "running" to mark the timeout.
  if (!ended) proc.Stop(1s);
  return {ended ? proc.exitText() : "running", ReadFile(logPath)};
}

std::uint16_t PortAfter(const std::string& out, std::string_view prefix) {
  auto at = out.find(prefix);
  if (at == std::string::npos) return 0;
  // Parsing stops at the first character that is not a digit: for "port=8080 ok" and the prefix
  // "port=" the result is 8080. The first match of the prefix counts, and 0 means it was not
  // found.
  return static_cast<std::uint16_t>(std::strtoul(out.c_str() + at + prefix.size(), nullptr, 10));
}

// Returns the raw response, status line and headers included, or an empty string if the connection
// fails. HTTP/1.0 is used so that the end of the response is the server closing the connection.
std::string HttpGet(std::uint16_t port, std::string_view path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      // The ten seconds apply to each wait, not to the whole transfer. After a timeout, what has
      // arrived so far is returned.
      while (::poll(&p, 1, 10000) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace proctest
