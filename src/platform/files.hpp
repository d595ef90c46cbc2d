// Small file-system helpers that keep exact permission bits and name the failing call.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::platform {

// Creates |dir| and its missing parents with |mode| (the process umask applies, as for mkdir);
// existing directories are left as they are. An empty path is nothing to do. Fails with
// "mkdir PATH: <errno text>" for the first component that cannot be made.
Status makeDirs(const std::string& dir, mode_t mode);

// Opens |path| for writing, created or truncated, close-on-exec, and sets its permission bits
// to exactly |mode| (fchmod, so neither the umask nor an older file's bits change them).
// Fails with "open PATH: <errno text>" or "fchmod PATH: <errno text>".
Result<UniqueFd> openForWrite(const std::string& path, mode_t mode);

// Writes all of |data| to |fd|; fails with "write PATH: <errno text>".
Status writeAll(int fd, std::string_view data, const std::string& path);

// Closes |fd| and reports the close error ("close PATH: <errno text>"), which for some file
// systems is where a failed write shows.
Status closeChecked(UniqueFd& fd, const std::string& path);

// The directory part of |path| ("" when it has none, "/" for a file at the root).
std::string parentDir(std::string_view path);

}  // namespace corvane::platform
