// The process logger: levelled, structured lines
//   time \t LEVEL \t dir/file.cpp:line \t message [\t {"field":value,...}]
// written to standard output or to a size-rotated file. Safe from any thread; lines are
// queued in order and written by a background thread, never dropped.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace logging {

enum class Level { Debug, Info, Warn, Error, DPanic, Panic, Fatal };

// "debug".."fatal" in any letter case; "" is info.
runtime::Result<Level> ParseLevel(std::string_view name);
std::string_view LevelName(Level level);  // "DEBUG", "INFO", ...

// A value that must never be printed (passwords, keys, tokens): the line shows "***".
struct Secret {
  template <class T>
  explicit Secret(const T&) {}
};

// A value that already is JSON text (an object or a list built by the caller), written
// into the fields as it is.
struct RawJson {
  std::string text;
};

class Field {
 public:
  using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                             Secret, RawJson>;

  Field(std::string_view key, std::nullptr_t) : key_(key), value_(nullptr) {}
  Field(std::string_view key, bool v) : key_(key), value_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Field(std::string_view key, T v) : key_(key), value_(static_cast<std::int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Field(std::string_view key, T v) : key_(key), value_(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view key, double v) : key_(key), value_(v) {}
  Field(std::string_view key, std::string_view v) : key_(key), value_(std::string(v)) {}
  Field(std::string_view key, const char* v) : key_(key), value_(std::string(v ? v : "")) {}
  Field(std::string_view key, const std::string& v) : key_(key), value_(v) {}
  Field(std::string_view key, std::string&& v) : key_(key), value_(std::move(v)) {}
  Field(std::string_view key, Secret v) : key_(key), value_(v) {}
  Field(std::string_view key, RawJson v) : key_(key), value_(std::move(v)) {}

  std::string_view key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

using Fields = std::initializer_list<Field>;

// Builds the logger once (later calls only change the level). file == "": standard output.
// An unknown level is the error `unrecognized level: "x"`.
runtime::Status Init(std::string_view file, std::string_view level);
// Changes the level at run time; an unknown name leaves it unchanged (and is reported).
runtime::Status SetLevel(std::string_view level);
Level GetLevel();
bool Enabled(Level level);
// Writes out every line logged so far (lines are written by a background thread, at
// most a fraction of a second late; a fatal line is written before Write returns).
void Sync();
// The current stack as text, one frame per line (follows every fatal-level line).
std::string StackTrace();

// Writes one entry (used by the functions below).
void Write(Level level, std::string_view msg, const Field* fields, std::size_t count,
           const std::source_location& loc);

inline void Debug(std::string_view msg, Fields f = {},
                  std::source_location loc = std::source_location::current()) {
  if (Enabled(Level::Debug)) Write(Level::Debug, msg, f.begin(), f.size(), loc);
}
inline void Info(std::string_view msg, Fields f = {},
                 std::source_location loc = std::source_location::current()) {
  if (Enabled(Level::Info)) Write(Level::Info, msg, f.begin(), f.size(), loc);
}
inline void Warn(std::string_view msg, Fields f = {},
                 std::source_location loc = std::source_location::current()) {
  if (Enabled(Level::Warn)) Write(Level::Warn, msg, f.begin(), f.size(), loc);
}
inline void Error(std::string_view msg, Fields f = {},
                  std::source_location loc = std::source_location::current()) {
  if (Enabled(Level::Error)) Write(Level::Error, msg, f.begin(), f.size(), loc);
}
// Fields built at run time.
using FieldList = std::vector<Field>;
inline void Log(Level level, std::string_view msg, const FieldList& f,
                std::source_location loc = std::source_location::current()) {
  if (Enabled(level)) Write(level, msg, f.data(), f.size(), loc);
}

// Fields built only when the level is enabled, for hot paths:
//   logging::Debug("msg", [&] { return logging::FieldList{{"guid", guid.String()}}; });
template <class F>
concept FieldMaker = std::is_invocable_r_v<FieldList, F&>;

template <FieldMaker F>
void Log(Level level, std::string_view msg, F&& make,
         std::source_location loc = std::source_location::current()) {
  if (!Enabled(level)) return;
  const FieldList f = make();
  Write(level, msg, f.data(), f.size(), loc);
}
template <FieldMaker F>
void Debug(std::string_view msg, F&& make,
           std::source_location loc = std::source_location::current()) {
  Log(Level::Debug, msg, make, loc);
}
template <FieldMaker F>
void Info(std::string_view msg, F&& make,
          std::source_location loc = std::source_location::current()) {
  Log(Level::Info, msg, make, loc);
}
template <FieldMaker F>
void Warn(std::string_view msg, F&& make,
          std::source_location loc = std::source_location::current()) {
  Log(Level::Warn, msg, make, loc);
}
template <FieldMaker F>
void Error(std::string_view msg, F&& make,
           std::source_location loc = std::source_location::current()) {
  Log(Level::Error, msg, make, loc);
}

// A compile-time checked fmt format string that also records the caller.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

#define LOGGING_FORMATTED_(NAME, LEVEL)                                                  \
  template <class... Args>                                                               \
  void NAME(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {                 \
    if (!Enabled(LEVEL)) return;                                                         \
    std::string text = fmt::format(f.fmt, std::forward<Args>(args)...);                  \
    Write(LEVEL, text, nullptr, 0, f.loc);                                               \
  }
LOGGING_FORMATTED_(SDebugf, Level::Debug)
LOGGING_FORMATTED_(SInfof, Level::Info)
LOGGING_FORMATTED_(SWarnf, Level::Warn)
LOGGING_FORMATTED_(SErrorf, Level::Error)
#undef LOGGING_FORMATTED_

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
template <class T>
void Append(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out += std::string_view(v);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}
// Operands joined as printing them one after the other does: a space between two
// operands when neither is a text.
template <class First, class... Rest>
std::string Join(const First& first, const Rest&... rest) {
  std::string out;
  Append(out, first);
  bool prevText = kIsText<First>;
  (
      [&] {
        if (!prevText && !kIsText<Rest>) out += ' ';
        Append(out, rest);
        prevText = kIsText<Rest>;
      }(),
      ...);
  return out;
}
}  // namespace detail

// Printf-free joins; the caller reported is the caller of SInfo/SDebug.
// (Class templates with deduction guides, so the location can follow the operands.)
template <class... Args>
struct SInfo {
  explicit SInfo(const Args&... args, std::source_location loc = std::source_location::current()) {
    if (Enabled(Level::Info)) Write(Level::Info, detail::Join(args...), nullptr, 0, loc);
  }
};
template <class... Args>
SInfo(const Args&...) -> SInfo<Args...>;
template <class... Args>
struct SDebug {
  explicit SDebug(const Args&... args,
                  std::source_location loc = std::source_location::current()) {
    if (Enabled(Level::Debug)) Write(Level::Debug, detail::Join(args...), nullptr, 0, loc);
  }
};
template <class... Args>
SDebug(const Args&...) -> SDebug<Args...>;

// A line of the plain standard log: "2006/01/02 15:04:05 text\n" to `out` (stdout or
// stderr). Used where lines go outside the structured log.
void Plain(std::FILE* out, std::string_view text);
// `text` as it is, through the same buffered output as the log lines on stdout/stderr.
void Print(std::FILE* out, std::string_view text);

// Captures every line written while it lives (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string Text() const;
  std::vector<std::string> Lines() const;
  void Clear();
};

// Formatting pieces, exposed for tests.
std::string FormatTime(std::int64_t unixMillis, long gmtOffsetSeconds);
std::string CallerOf(std::string_view path, unsigned line);
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace logging
