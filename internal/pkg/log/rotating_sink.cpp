/*
 * Appends log lines to a file and moves it aside when the next line would pass the size limit.
 * Writers come in through sink_it_ or Append, both holding the base class's mutex_, which guards
 * file_ and size_. Rotate hands the renamed file to the compressor thread through jobs_, which
 * jobsMu_ guards along with busy_ and stopping_. Where both locks are needed, mutex_ is taken
 * first. The compressor holds neither while it works on files, so logging does not wait for gzip.
 */
#include "internal/pkg/log/rotating_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <vector>

namespace logging {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kFileMode = 0640;

// "name.log" -> ("name", ".log")
std::pair<std::string, std::string> SplitExt(const std::string& path) {
  fs::path p(path);
  std::string ext = p.extension().string();
  // Cuts by the length of the extension, so the folder part stays in the stem and dots in folder
  // names do not count: "/a.b/login" has no extension.
  std::string stem = path.substr(0, path.size() - ext.size());
  return {stem, ext};
}

// The stamp is UTC with fixed-width fields, so names sort by time; Prune relies on this. For
// "login.log" and 1709975102123 it gives "login-2024-03-09T09-05-02.123.log".
std::string BackupName(const std::string& path, std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  auto [stem, ext] = SplitExt(path);
  return stem + "-" + stamp + ext;
}

bool GzipFile(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return false;
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    std::fclose(in);
    return false;
  }
  // On success gz owns fd and gzclose closes it; only the failure branch closes it by hand.
  gzFile gz = gzdopen(fd, "wb");
  if (!gz) {
    ::close(fd);
    std::fclose(in);
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  // gzclose writes what is still buffered, so an error can first show here. The caller deletes the
  // source on true, so this must count.
  if (gzclose(gz) != Z_OK) ok = false;
  std::fclose(in);
  return ok;
}

}  // namespace

RotatingGzipSink::RotatingGzipSink(std::string path, RotationPolicy policy)
    : path_(std::move(path)), policy_(policy) {
  // Comes before the thread starts: if it throws, no running thread is left in a half-built
  // object.
  Open();
  compressor_ = std::thread([this] { CompressLoop(); });
}

RotatingGzipSink::~RotatingGzipSink() {
  {
    std::lock_guard lock(jobsMu_);
    // Set under the lock, so the compressor cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  jobsCv_.notify_all();
  if (compressor_.joinable()) compressor_.join();
  if (file_) std::fclose(file_);
}

void RotatingGzipSink::Open() {
  fs::path dir = fs::path(path_).parent_path();
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) throw spdlog::spdlog_ex("open log file " + path_, errno);
  file_ = ::fdopen(fd, "a");
  struct stat st{};
  // An existing file is continued, so its present length counts toward the limit.
  size_ = (::fstat(fd, &st) == 0) ? static_cast<std::size_t>(st.st_size) : 0;
}

void RotatingGzipSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  AppendLocked(std::string_view(line.data(), line.size()));
}

void RotatingGzipSink::flush_() {
  if (file_) std::fflush(file_);
}

void RotatingGzipSink::Append(std::string_view lines) {
  // The base class locks mutex_ for sink_it_ and flush_, but not for this method. The mutex is not
  // recursive, so the public flush() cannot be called below.
  std::lock_guard lock(mutex_);
  AppendLocked(lines);
  if (file_) std::fflush(file_);
}

// Rotates between lines, as if they came one by one: a file never ends inside a line,
// and passes the size only with a single line larger than it.
void RotatingGzipSink::AppendLocked(std::string_view lines) {
  while (!lines.empty()) {
    // Avoids unsigned wrap-around when the file is already at or over the limit.
    const std::size_t room = policy_.maxBytes > size_ ? policy_.maxBytes - size_ : 0;
    std::size_t take = lines.size();
    if (take > room) {
      // The newline itself has to fit. With a limit of 1000, 600 bytes used and 300-byte lines,
      // room is 400, cut is 299 and 300 bytes are taken.
      std::size_t cut = room == 0 ? std::string_view::npos : lines.rfind('\n', room - 1);
      if (cut != std::string_view::npos) {
        take = cut + 1;
      } else if (size_ > 0) {
        Rotate();
        continue;
      } else {
        std::size_t end = lines.find('\n');  // a single line larger than a file
        take = end == std::string_view::npos ? lines.size() : end + 1;
      }
    }
    // Without a file the bytes are dropped but still counted, so size_ moves on to the limit,
    // where Rotate tries to open the file again.
    if (file_) std::fwrite(lines.data(), 1, take, file_);
    size_ += take;
    lines.remove_prefix(take);
  }
}

void RotatingGzipSink::Rotate() {
  // No file when the last reopening failed: this rotation tries again.
  if (file_) std::fclose(file_);
  // Cleared before Open, which can throw; otherwise the closed handle would be used again.
  file_ = nullptr;
  // Two rotations within a millisecond must not give one name (the second would replace
  // the first backup): the later takes the next free millisecond.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string backup = BackupName(path_, ms);
  // Both names are tested, because the compressor removes the plain file once the .gz is complete.
  for (std::error_code e; fs::exists(backup, e) || fs::exists(backup + ".gz", e);) {
    backup = BackupName(path_, ++ms);
  }
  std::error_code ec;
  fs::rename(path_, backup, ec);
  Open();
  if (!ec) {
    std::lock_guard lock(jobsMu_);
    jobs_.push_back(backup);
  }
  jobsCv_.notify_all();
}

void RotatingGzipSink::CompressLoop() {
  std::unique_lock lock(jobsMu_);
  for (;;) {
    jobsCv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Tests the queue and not stopping_, so jobs still waiting at shutdown are finished first.
    if (jobs_.empty()) return;
    std::string job = std::move(jobs_.front());
    jobs_.pop_front();
    // The job has left the queue but is not done; without this flag WaitIdle would return too
    // early.
    busy_ = true;
    lock.unlock();
    if (GzipFile(job, job + ".gz")) {
      std::error_code ec;
      fs::remove(job, ec);
    }
    Prune();
    lock.lock();
    busy_ = false;
    jobsCv_.notify_all();
  }
}

// Runs on the compressor thread without a lock, as it reads just path_ and policy_, which stay
// unchanged after construction.
void RotatingGzipSink::Prune() {
  auto [stem, ext] = SplitExt(path_);
  std::string prefix = fs::path(stem).filename().string() + "-";
  fs::path dir = fs::path(path_).parent_path();
  if (dir.empty()) dir = ".";
  std::vector<fs::directory_entry> backups;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(ext + ".gz")) backups.push_back(e);
  }
  // Names carry the rotation time, so the newest sort last.
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  auto now = fs::file_time_type::clock::now();
  auto maxAge = std::chrono::hours(24) * policy_.maxAgeDays;
  // The first index to keep: five backups with maxBackups 3 give 2, so 0 and 1 go.
  std::size_t keepFrom =
      backups.size() > static_cast<std::size_t>(policy_.maxBackups)
          ? backups.size() - static_cast<std::size_t>(policy_.maxBackups)
          : 0;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // A maxAgeDays of 0 or less turns the age limit off.
    bool tooOld = policy_.maxAgeDays > 0 && now - backups[i].last_write_time(ec) > maxAge;
    if (i < keepFrom || tooOld) fs::remove(backups[i].path(), ec);
  }
}

void RotatingGzipSink::WaitIdle() {
  std::unique_lock lock(jobsMu_);
  jobsCv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

}  // namespace logging
