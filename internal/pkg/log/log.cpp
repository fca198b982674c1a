#include "internal/pkg/log/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#define BOOST_STACKTRACE_GNU_SOURCE_NOT_REQUIRED 1
#include <boost/stacktrace.hpp>
#include <sstream>

#include "internal/pkg/log/line_sink.h"
#include "internal/pkg/log/rotating_sink.h"
#include "internal/pkg/runtime/utf8.h"
#include "utils/ascii.h"

namespace logging {
namespace {

void SyncAtEnd() { Sync(); }

// Room a line starts with: most lines fit, and it stays within the allocator's per-thread
// cache of small blocks.
constexpr std::size_t kLineReserve = 960;

// Standard output and standard error through one writer thread (in the order written,
// across both): a line costs a copy under a short lock, not a write(2) and a flush.
// Made once and never destroyed (tasks may log while the process ends); flushed by
// Sync, at exit and on termination.
LineSink& Standard() {
  static LineSink* sink = [] {
    auto* s = new LineSink(LineSink::ToDescriptors());
    std::atexit(SyncAtEnd);
    static std::terminate_handler previous = std::set_terminate([] {
      Sync();
      if (previous) previous();
      std::abort();
    });
    return s;
  }();
  return *sink;
}

// The structured lines: on standard output until Init names a file.
struct Output {
  LineSink* sink;
  int stream;
};

struct State {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::once_flag once;
  std::atomic<LineSink*> file{nullptr};  // the structured lines, once Init named a file
  std::atomic<int> captures{0};
  std::mutex captureMu;
  std::vector<std::string> captured;
};

State& S() {
  static State* s = new State();  // lives to the very end: tasks may log during exit
  return *s;
}

Output Out() {
  if (LineSink* f = S().file.load(std::memory_order_acquire)) return {f, 0};
  return {&Standard(), STDOUT_FILENO};
}

void AppendValue(std::string& out, const Field::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, Secret>) {
          out += "\"***\"";
        } else if constexpr (std::is_same_v<T, RawJson>) {
          out += x.text;
        } else if constexpr (std::is_integral_v<T>) {
          char digits[24];
          auto [end, ec] = std::to_chars(digits, digits + sizeof digits, x);
          out.append(digits, end);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

}  // namespace

runtime::Result<Level> ParseLevel(std::string_view name) {
  const std::string lower = utils::ToLowerAscii(name);
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"debug", Level::Debug}, {"info", Level::Info},     {"", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},   {"dpanic", Level::DPanic},
      {"panic", Level::Panic}, {"fatal", Level::Fatal},
  };
  for (const auto& [n, l] : kNames) {
    if (lower == n) return l;
  }
  std::string quoted;
  AppendJsonString(quoted, name);
  return runtime::Fail("unrecognized level: " + quoted);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}

runtime::Status Init(std::string_view file, std::string_view level) {
  auto parsed = ParseLevel(level);
  if (!parsed) return std::unexpected(parsed.error());
  State& s = S();
  s.level.store(static_cast<int>(*parsed));
  runtime::Status result;
  std::call_once(s.once, [&] {
    if (file.empty()) return;
    try {
      auto rotating = std::make_shared<RotatingGzipSink>(std::string(file));
      auto* sink =
          new LineSink([rotating](int, std::string_view lines) { rotating->Append(lines); });
      Standard().Flush();  // what went to standard output until now goes first
      s.file.store(sink, std::memory_order_release);
    } catch (const std::exception& e) {
      result = runtime::Fail(std::string("open log output: ") + e.what());
    }
  });
  return result;
}

runtime::Status SetLevel(std::string_view level) {
  auto parsed = ParseLevel(level);
  if (!parsed) return std::unexpected(parsed.error());
  S().level.store(static_cast<int>(*parsed));
  return {};
}

Level GetLevel() { return static_cast<Level>(S().level.load(std::memory_order_relaxed)); }

bool Enabled(Level level) {
  return static_cast<int>(level) >= S().level.load(std::memory_order_relaxed);
}

void Sync() {
  if (LineSink* f = S().file.load(std::memory_order_acquire)) f->Flush();
  Standard().Flush();
}

std::string StackTrace() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

std::string FormatTime(std::int64_t unixMillis, long gmtOffsetSeconds) {
  std::time_t local = static_cast<std::time_t>(unixMillis / 1000) + gmtOffsetSeconds;
  std::tm tm{};
  gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                unixMillis % 1000);
  if (gmtOffsetSeconds == 0) {
    out += 'Z';
  } else {
    long off = gmtOffsetSeconds < 0 ? -gmtOffsetSeconds : gmtOffsetSeconds;
    out += fmt::format("{}{:02}{:02}", gmtOffsetSeconds < 0 ? '-' : '+', off / 3600,
                       (off % 3600) / 60);
  }
  return out;
}

namespace {

void AppendCaller(std::string& out, std::string_view path, unsigned line) {
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto prev = path.rfind('/', slash - 1);
    path = prev == std::string_view::npos ? path : path.substr(prev + 1);
  }
  out += path;
  out += ':';
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, line);
  out.append(digits, end);
}

// The time of a line but its milliseconds, made once a second per thread: localtime_r
// takes the process-wide time-zone lock on every call. Plain bytes, so a line written
// while the thread ends finds it still there.
struct SecondText {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  char head[32];  // up to and with the '.' before the milliseconds
  char zone[16];  // after the milliseconds
  std::uint8_t headLen = 0, zoneLen = 0;
};

void AppendTime(std::string& out, std::int64_t unixMillis) {
  thread_local SecondText t;
  const std::int64_t second = unixMillis / 1000;
  if (second != t.second) {
    std::time_t secs = static_cast<std::time_t>(second);
    std::tm tm{};
    localtime_r(&secs, &tm);
    const std::string full = FormatTime(second * 1000, tm.tm_gmtoff);
    const std::size_t dot = full.rfind('.', full.find_first_of("Z+-", full.find('T')));
    if (dot == std::string::npos || dot + 1 > sizeof t.head ||
        full.size() - (dot + 4) > sizeof t.zone) {
      out += FormatTime(unixMillis, tm.tm_gmtoff);  // a year past 9999 or the like
      return;
    }
    t.headLen = static_cast<std::uint8_t>(dot + 1);
    t.zoneLen = static_cast<std::uint8_t>(full.size() - (dot + 4));
    std::memcpy(t.head, full.data(), t.headLen);
    std::memcpy(t.zone, full.data() + dot + 4, t.zoneLen);
    t.second = second;
  }
  const auto ms = static_cast<unsigned>(unixMillis % 1000);
  out.append(t.head, t.headLen);
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out.append(t.zone, t.zoneLen);
}

// Bytes a JSON string carries as they are.
constexpr bool PlainJsonByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Whether any of the eight bytes of `w` is not a PlainJsonByte (each test below is exact
// for "some byte is ...": below 0x20, 0x7f or above, a quote, a backslash).
constexpr bool AnyNotPlain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto anyZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below = (w - 0x20 * kOnes) & ~w & kHigh;
  return below | (w & kHigh) | anyZero(w ^ (0x7f * kOnes)) | anyZero(w ^ ('"' * kOnes)) |
         anyZero(w ^ ('\\' * kOnes));
}

// The end of the run of plain bytes that starts at `i`: eight at a time, then one by one.
std::size_t PlainRunEnd(const unsigned char* p, std::size_t i, std::size_t n) {
  for (std::uint64_t w; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    if (AnyNotPlain(w)) break;
  }
  while (i < n && PlainJsonByte(p[i])) ++i;
  return i;
}

}  // namespace

std::string CallerOf(std::string_view path, unsigned line) {
  std::string out;
  AppendCaller(out, path, line);
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t run = PlainRunEnd(p, i, n);
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\u{:04x}", c);
      }
      ++i;
      continue;
    }
    // Copy a well-formed UTF-8 sequence; anything else becomes U+FFFD.
    if (std::size_t len = runtime::ValidRuneSize(text, i); len != 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
}

void Write(Level level, std::string_view msg, const Field* fields, std::size_t count,
           const std::source_location& loc) {
  auto now = std::chrono::system_clock::now();
  std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  std::string line;
  line.reserve(kLineReserve);  // most lines fit: no growing copy after copy
  AppendTime(line, ms);
  line += '\t';
  line += LevelName(level);
  line += '\t';
  AppendCaller(line, loc.file_name(), loc.line());
  line += '\t';
  line += msg;
  if (count > 0) {
    line += "\t{";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) line += ',';
      AppendJsonString(line, fields[i].key());
      line += ':';
      AppendValue(line, fields[i].value());
    }
    line += '}';
  }
  if (level == Level::Fatal) {
    line += '\n';
    line += StackTrace();
    if (line.back() == '\n') line.pop_back();
  }
  State& st = S();
  if (st.captures.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(st.captureMu);
    if (st.captures.load(std::memory_order_relaxed) > 0) st.captured.push_back(line);
  }
  line += '\n';
  Output out = Out();
  out.sink->Put(line, out.stream);
  if (level == Level::Fatal) Sync();
}

void Print(std::FILE* out, std::string_view text) {
  if (out == stdout) {
    Standard().Put(text, STDOUT_FILENO);
  } else if (out == stderr) {
    Standard().Put(text, STDERR_FILENO);
  } else {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
}

void Plain(std::FILE* out, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  Print(out, line);
}

Capture::Capture() {
  State& s = S();
  std::lock_guard lock(s.captureMu);
  if (s.captures.fetch_add(1) == 0) s.captured.clear();
}

Capture::~Capture() { S().captures.fetch_sub(1); }

std::string Capture::Text() const {
  std::string out;
  for (const auto& l : Lines()) {
    out += l;
    out += '\n';
  }
  return out;
}

std::vector<std::string> Capture::Lines() const {
  State& s = S();
  std::lock_guard lock(s.captureMu);
  return s.captured;
}

void Capture::Clear() {
  State& s = S();
  std::lock_guard lock(s.captureMu);
  s.captured.clear();
}

}  // namespace logging
