// The project's one error type. Errors are values: every layer that passes a
// failure on adds its lower-case context and keeps the cause, so the text a
// user sees reads like a path through the code ("save config: write ...: ...")
// while callers can still ask what kind of failure lies at the bottom.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qova {

// What a failure means, for callers that branch on it. Never branch on text.
enum class ErrorKind {
  Other,
  NotFound,     // the named thing does not exist
  Exists,       // the named thing exists already
  Invalid,      // the input was refused (bad value, bad request)
  Permission,   // the operating system or an access check said no
  Timeout,      // a deadline passed
  Canceled,     // the caller's context was cancelled
  Unavailable,  // a peer or program could not be reached or run
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}

  // "context: cause". The result keeps the cause's kind unless one is given.
  static Error wrap(std::string_view context, Error cause);
  static Error wrap(std::string_view context, Error cause, ErrorKind kind);

  // The whole text, the contexts of every layer followed by the root cause.
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or nullptr for a root cause.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has the kind.
  bool is(ErrorKind kind) const;
  // The innermost error of the chain.
  const Error& root() const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures: `return fail("bad %s", x);` reads like
// the messages it produces.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
template <class... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// wrap(err, "save config") -> "save config: <err>"; the format takes fmt arguments.
template <class... Args>
std::unexpected<Error> wrap(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error::wrap(fmt::format(format, std::forward<Args>(args)...), std::move(cause)));
}

// The text of errno (or a given code), as strerror gives it.
std::string errnoText(int code);
// An error for a failed system call: "<context>: <strerror>" with a kind
// derived from the code (ENOENT -> NotFound, EACCES/EPERM -> Permission ...).
Error sysError(std::string_view context, int code);

}  // namespace qova

template <>
struct fmt::formatter<qova::Error> : fmt::formatter<std::string_view> {
  auto format(const qova::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
