// Error values of fallible operations: std::expected<T, Error>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace runtime {

// An error in the system's own words. Never put a secret into `message`.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(std::string_view message) : message_(message) {}
  explicit Error(const char* message) : message_(message) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  // A new error whose text is `prefix` followed by this one's ("configs.Init:" + text).
  Error Wrap(std::string_view prefix) const { return Error(std::string(prefix) + message_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// The error side of a Result, for `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// For operations that return nothing: an empty optional means success.
using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace runtime
