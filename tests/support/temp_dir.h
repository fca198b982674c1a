// TempDir: a fresh directory under the system temp directory, removed with everything in it
// when the object goes away. FreePort: a loopback TCP port that was free a moment ago.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // The directory is named "loginsvr-<prefix>-XXXXXX". Throws std::runtime_error on failure.
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string.
  std::string File(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Binds 127.0.0.1:0, reads the port the kernel chose and releases it. Another process may take
// it before the caller binds, so servers started on it retry with a new port when the bind fails.
uint16_t FreePort();

}  // namespace testsupport
