#pragma once
// Errors are values: every fallible call returns base::Result<T>. The message is the text a user
// reads (Chinese sentences as the caller wrote them); the kind lets callers branch without
// comparing texts.
#include <any>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace base {

enum class ErrorKind {
  Other,
  NotFound,   // a file, folder or entry that does not exist
  Exists,     // exclusive creation met an existing entry
  Canceled,   // the Context was cancelled
  Deadline,   // the Context's deadline passed
  Invalid,    // malformed input (JSON that does not decode, a bad argument)
  Io,         // any other operating-system failure
  Failure,    // a classified failure of a remote service (its package decodes code)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  int code = 0;  // errno or HTTP status where one applies
  // A value some errors carry for callers that recognise them (a paused run's card, say).
  std::any detail;

  Error() = default;
  Error(std::string msg, ErrorKind k = ErrorKind::Other, int c = 0)
      : message(std::move(msg)), kind(k), code(c) {}

  const std::string& what() const { return message; }
  bool Is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other, int code = 0) {
  return tl::unexpected<Error>(Error(std::move(message), kind, code));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

// An operating-system failure as "<op> <path>: <strerror>", kind from errno.
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace base
