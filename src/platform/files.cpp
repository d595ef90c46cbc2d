/*
 * Wraps POSIX calls for creating directories, writing a file with exact permission bits, and
 * closing it with the error checked. Each failure becomes a status naming the call and the path.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::platform {

Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  // An existing path counts as success only if it is a directory; any other file type fails with
  // ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir " + dir, ENOTDIR);
  }
  // Parents are created first, from the root down, by recursion on parentDir.
  std::string parent = parentDir(dir);
  if (!parent.empty() && parent != dir) {
    if (Status s = makeDirs(parent, mode); !s) return s;
  }
  // EEXIST is accepted in case the directory appeared after the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir " + dir, errno);
  return {};
}

Result<UniqueFd> openForWrite(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return sysError("open " + path, errno);
  // The bits set at creation are reduced by the umask, and an existing file keeps its old bits, so
  // they are set again here.
  if (::fchmod(fd.get(), mode) != 0) return sysError("fchmod " + path, errno);
  return fd;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // A short write is not an error; the loop writes the rest, and EINTR retries the same data.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status closeChecked(UniqueFd& fd, const std::string& path) {
  if (!fd.valid()) return {};
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(fd.release()) != 0 && errno != EINTR) return sysError("close " + path, errno);
  return {};
}

// Examples: "x" gives "", "/x" gives "/" (end reaches 0), and "/a//b" gives "/a".
std::string parentDir(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return "";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;  // "a//b" -> "a"
  if (end == 0) return "/";
  return std::string(path.substr(0, end));
}

}  // namespace corvane::platform
