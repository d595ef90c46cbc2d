/*
 * Finds the user's home and configuration directories from the environment, with the password
 * database as a fallback for home only. It also reads the running executable's path through /proc
 * and makes paths absolute against the working directory. Buffers that may be too small are
 * doubled and retried up to a fixed cap.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace corvane::platform {
namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::string> userHomeDir() {
  std::string home = envValue("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The fallback of 16384 bytes is used when sysconf gives no limit. The buffer doubles on ERANGE
  // until it reaches 1 MiB; past that, ERANGE ends in the not-defined error.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found && found->pw_dir && found->pw_dir[0] != '\0') return std::string(found->pw_dir);
    return Error("$HOME is not defined", ErrorKind::notFound);
  }
}

Result<std::string> userConfigDir() {
  std::string xdg = envValue("XDG_CONFIG_HOME");
  // Unlike userHomeDir, an empty $HOME here fails at once without checking the password database.
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = envValue("HOME");
  if (home.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined", ErrorKind::notFound);
  return (std::filesystem::path(home) / ".config").string();
}

Result<std::string> executablePath() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return sysError("readlink /proc/self/exe", errno);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be cut
    // off. The buffer then doubles from 256 up to 65536 bytes before giving up.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The kernel marks a replaced or removed executable this way; the path is still the one we ran.
      constexpr std::string_view kDeleted = " (deleted)";
      // Only a true suffix is removed; a path that is nothing but " (deleted)" is kept.
      if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
        path.resize(path.size() - kDeleted.size());
      return path;
    }
    if (buf.size() >= (1u << 16)) return Error("readlink /proc/self/exe: path too long", ErrorKind::tooLarge);
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> absolutePath(std::string_view path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE || buf.size() >= (1u << 20)) return sysError("getcwd", errno);
      buf.resize(buf.size() * 2);
    }
    p = std::filesystem::path(buf.data()) / p;
  }
  std::string out = p.lexically_normal().string();
  // lexically_normal keeps a trailing slash: with cwd /home/u, "foo/../bar/" becomes
  // "/home/u/bar/", and this step trims it to "/home/u/bar". The root "/" is left as it is.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace corvane::platform
