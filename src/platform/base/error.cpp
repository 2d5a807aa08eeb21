#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  msg += strerror_r(err, buf, sizeof buf);
  ErrorKind kind = ErrorKind::Io;
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::NotFound;
  if (err == EEXIST) kind = ErrorKind::Exists;
  return Error(std::move(msg), kind, err);
}

}  // namespace base
