/*
 * Finds files beside the running program, reads them whole, and looks up the hardware address of
 * the first network interface. A relative name is joined to the directory of the program, found
 * from its argv[0] and PATH on every call, with the working directory as fallback, and then
 * cleaned as text. Reading has one routine that reports the system's error, and the simpler
 * readers turn that error into an empty string. It relies on Linux: /proc and packet sockets'
 * address records.
 */
#include "utils/file.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace utils {

namespace {

// Reads the first two characters unchecked, so callers must test the length first.
bool IsAbsolute(std::string_view name) { return name[0] == '/' || name[1] == ':'; }

std::string ProgramArg0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  // Arguments in this file are separated by zero bytes, so reading up to the first one gives
  // argv[0] alone. If the file cannot be opened the result is empty, which leads to the working
  // directory.
  std::getline(in, arg0, '\0');
  return arg0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program file as a shell would find it; "" when it cannot be found.
std::string LookPath(const std::string& file) {
  if (file.empty()) return "";
  if (file.find('/') != std::string::npos) return IsExecutableFile(file) ? file : "";
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    const std::size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    // An empty PATH entry means the current directory, as in a shell; an unset PATH is treated as
    // one such entry.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + file;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    path.remove_prefix(colon + 1);
  }
}

std::string WorkingDir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer was too small, so it is doubled and tried again; any other failure
    // gives ".".
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept in the cut so that "/prog" yields "/" rather than an empty text, which would
  // clean to ".".
  return CleanPath(std::string_view(path).substr(0, slash + 1));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // `pos` may equal the size once, for the empty element after a final slash; the step past
  // `slash` then ends the loop.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../.." first removes "a", then keeps ".." because nothing is left to remove. Under a
      // root such a ".." is dropped: "/a/../../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string GetFilePathBaseExe(std::string_view fname) {
  if (fname.size() > 2 && IsAbsolute(fname)) return std::string(fname);
  const std::string exe = LookPath(ProgramArg0());
  const std::string dir = exe.empty() ? WorkingDir() : DirOf(exe);
  return CleanPath(dir + "/" + std::string(fname));
}

std::string GetConfPath(std::string_view fname) {
  if (fname.size() >= 3 && IsAbsolute(fname)) return std::string(fname);
  // With "./" in front the name cannot pass for absolute in the next function, so it is joined to
  // the program's directory.
  return GetFilePathBaseExe("./" + std::string(fname));
}

runtime::Result<std::string> TryReadTextFile(std::string_view path) {
  std::printf("path: %.*s\n", static_cast<int>(path.size()), path.data());
  std::fflush(stdout);
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::Fail(std::strerror(errno));
  std::string body;
  char chunk[16 << 10];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal has failed without transferring anything, so it is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno. A directory ends up here: it opens for
      // reading, but reading it fails.
      int err = errno;
      ::close(fd);
      return runtime::Fail(std::strerror(err));
    }
    if (n == 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return body;
}

std::string ReadTextFile(std::string_view path) { return TryReadTextFile(path).value_or(""); }

std::string ReadConfFile(std::string_view file) { return ReadTextFile(GetConfPath(file)); }

runtime::Result<std::vector<std::uint8_t>> GetLocalMacAddr() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr)
    return runtime::Fail(std::string("list interfaces: ") + std::strerror(errno));
  unsigned first = 0;
  // The list ends with an entry of index 0. Real indexes start at 1, so 0 in `first` can stand for
  // none found.
  for (auto* p = names; p->if_index != 0; ++p) {
    if (first == 0 || p->if_index < first) first = p->if_index;
  }
  ::if_freenameindex(names);
  if (first == 0) return std::vector<std::uint8_t>{};

  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return runtime::Fail(std::string("list interfaces: ") + std::strerror(errno));
  }
  std::vector<std::uint8_t> mac;
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    // Interfaces appear once per address; the AF_PACKET entry is the one that carries the hardware
    // address. Entries may have no address at all, hence the null test.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (static_cast<unsigned>(ll->sll_ifindex) != first) continue;
    // The reported length can exceed the 8 bytes this structure holds, so it is capped before the
    // copy.
    const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    bool nonzero = false;
    for (std::size_t i = 0; i < n; ++i) nonzero |= ll->sll_addr[i] != 0;
    // An address of all zeros, as loopback has, counts as none and leaves the result empty.
    if (nonzero) mac.assign(ll->sll_addr, ll->sll_addr + n);
    break;
  }
  ::freeifaddrs(list);
  return mac;
}

}  // namespace utils
