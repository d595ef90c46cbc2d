/*
 * Translates errno values into ErrorKind, grouping EAGAIN with ETIMEDOUT and EPIPE with
 * ECONNRESET, and builds system-call errors reading "call: strerror text" with the matching kind.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

namespace corvane {

ErrorKind kindFromErrno(int errnum) {
  switch (errnum) {
    case ECONNREFUSED: return ErrorKind::refused;
    case ETIMEDOUT:
    case EAGAIN: return ErrorKind::timeout;
    case ECONNRESET:
    case EPIPE: return ErrorKind::reset;
    case ENOENT: return ErrorKind::notFound;
    case EBADF: return ErrorKind::closed;
    case EINVAL: return ErrorKind::invalidArgument;
    // Any errno not listed, including zero, becomes io.
    default: return ErrorKind::io;
  }
}

Error sysError(std::string_view call, int errnum) {
  return Error(fmt::format("{}: {}", call, std::strerror(errnum)), kindFromErrno(errnum));
}

}  // namespace corvane
