// Errors as values: a message, a kind callers can test for, and the wrapped cause.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace corvane {

// What went wrong, for callers that decide by it. `generic` carries no meaning.
enum class ErrorKind {
  generic,
  endOfInput,            // the peer closed cleanly before any byte of a unit ("EOF")
  unexpectedEndOfInput,  // the peer closed in the middle of a unit
  timeout,               // a deadline passed
  closed,                // the connection was closed locally
  refused,               // the peer refused the connection
  reset,                 // the peer reset the connection
  protocol,              // the peer sent bytes that break the protocol
  tooLarge,              // a declared length is beyond our bound
  notFound,
  invalidArgument,
  io,                    // any other system-call failure
};

// An error: the whole text (cause included, so callers can search it), a kind,
// and the wrapped cause. Copies share the cause chain.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic)
      : message_(std::move(message)), kind_(kind) {}

  // "prefix: cause" with |cause| reachable through cause() and is().
  static Error wrap(std::string_view prefix, const Error& cause) {
    return withCause(fmt::format("{}: {}", prefix, cause.message()), cause);
  }
  // |text| already holds the cause's text where the message wants it
  // (for forms such as "windows trust failed: %w: %s").
  static Error withCause(std::string text, const Error& cause) {
    Error e(std::move(text), ErrorKind::generic);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has |kind|.
  bool is(ErrorKind kind) const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }
  // The innermost wrapped error.
  const Error& root() const {
    const Error* e = this;
    while (e->cause()) e = e->cause();
    return *e;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::generic;
  std::shared_ptr<const Error> cause_;
};

// fmt-formatted error of |kind|.
template <typename... Args>
Error errorf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), kind);
}
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), ErrorKind::generic);
}

// "call: strerror(errnum)", with the kind derived from |errnum|.
Error sysError(std::string_view call, int errnum);
// Kind for an errno value (ECONNREFUSED -> refused, ETIMEDOUT -> timeout, ...).
ErrorKind kindFromErrno(int errnum);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
