#include "internal/pkg/log/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "internal/pkg/log/rotating_sink.h"
#include "internal/pkg/runtime/utf8.h"

namespace logging {
namespace {

// The line is complete when it reaches spdlog: the formatter only adds the newline.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

struct State {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::once_flag once;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> logger;
  std::mutex captureMu;
  std::vector<std::string> captured;
  std::shared_ptr<spdlog::sinks::sink> captureSink;
  int captures = 0;

  State() {
    dist->set_formatter(std::make_unique<LineFormatter>());
    logger = std::make_shared<spdlog::logger>("loginsvr", dist);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::warn);
  }
};

State& S() {
  static State* s = new State();  // lives to the very end: tasks may log during exit
  return *s;
}

// Until Init picks an output, lines go to standard output.
void EnsureOutput() {
  State& s = S();
  static std::once_flag defaultOut;
  std::call_once(defaultOut, [&] {
    if (s.dist->sinks().empty()) {
      auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      out->set_formatter(std::make_unique<LineFormatter>());
      s.dist->add_sink(out);
    }
  });
}

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    State& s = S();
    std::lock_guard lock(s.captureMu);
    s.captured.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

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
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

}  // namespace

runtime::Result<Level> ParseLevel(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
    try {
      std::shared_ptr<spdlog::sinks::sink> out;
      if (file.empty()) {
        out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      } else {
        out = std::make_shared<RotatingGzipSink>(std::string(file));
      }
      out->set_formatter(std::make_unique<LineFormatter>());
      std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{out};
      if (s.captureSink) sinks.push_back(s.captureSink);
      s.dist->set_sinks(sinks);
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

void Sync() { S().logger->flush(); }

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

std::string CallerOf(std::string_view path, unsigned line) {
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto prev = path.rfind('/', slash - 1);
    path = prev == std::string_view::npos ? path : path.substr(prev + 1);
  }
  return fmt::format("{}:{}", path, line);
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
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
  EnsureOutput();
  auto now = std::chrono::system_clock::now();
  std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);

  std::string line = FormatTime(ms, tm.tm_gmtoff);
  line += '\t';
  line += LevelName(level);
  line += '\t';
  line += CallerOf(loc.file_name(), loc.line());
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
  spdlog::level::level_enum sl = level == Level::Debug  ? spdlog::level::debug
                                 : level == Level::Info ? spdlog::level::info
                                 : level == Level::Warn ? spdlog::level::warn
                                 : level == Level::Error ? spdlog::level::err
                                                         : spdlog::level::critical;
  S().logger->log(sl, std::string_view(line));
}

void Plain(std::FILE* out, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

Capture::Capture() {
  EnsureOutput();
  State& s = S();
  std::lock_guard lock(s.captureMu);
  if (s.captures++ == 0) {
    s.captured.clear();
    s.captureSink = std::make_shared<CaptureSink>();
    s.dist->add_sink(s.captureSink);
  }
}

Capture::~Capture() {
  State& s = S();
  std::shared_ptr<spdlog::sinks::sink> sink;
  {
    std::lock_guard lock(s.captureMu);
    if (--s.captures == 0) sink = std::exchange(s.captureSink, nullptr);
  }
  if (sink) s.dist->remove_sink(sink);
}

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
