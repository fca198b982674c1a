// Errors of the RPC framework: a text in the framework's words plus the kind the
// client acts on (a system-level reply error drops the connection).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pkg/runtime/error.h"

namespace drovan {

enum class ErrorKind : std::uint8_t {
  kPlain,
  kSystemLevel,  // reply error with Status 1
  kUserLevel,    // reply error with any other Status
  kEof,          // the stream ended before a frame started
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kPlain)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& message() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool IsSystemLevel() const { return kind_ == ErrorKind::kSystemLevel; }
  bool IsUserLevel() const { return kind_ == ErrorKind::kUserLevel; }
  bool IsEof() const { return kind_ == ErrorKind::kEof; }
  // "what: cause".
  Error Wrap(std::string_view what) const { return Error(std::string(what) + ": " + text_); }
  runtime::Error ToRuntime() const { return runtime::Error(text_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kPlain;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kPlain) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline constexpr std::string_view kErrConnIsClosed = "connection is closed";
inline constexpr std::string_view kErrClientRequestTimeout = "client request timeout";
inline constexpr std::string_view kErrServiceListEmpty = "service list is empty";
inline constexpr std::string_view kErrCreateFilterClient = "failed to create filter client";
inline constexpr std::string_view kErrUnexpectedEof = "unexpected EOF";

inline Error EofError() { return Error("EOF", ErrorKind::kEof); }
inline Error ConnClosedError() { return Error(std::string(kErrConnIsClosed)); }

}  // namespace drovan
