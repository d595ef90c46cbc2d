#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace corvane {
namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  writeAll(STDERR_FILENO, line);  // a single write keeps lines from interleaving
}

void printOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void printErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace corvane
