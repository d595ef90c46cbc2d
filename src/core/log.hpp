// The process-wide logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace corvane {

// Writes one line with the local date and time prefix; thread-safe, one write per line.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Prints |text| to standard output as it is (no prefix), in one write.
void printOut(std::string_view text);
// Prints |text| to standard error as it is (no prefix), in one write.
void printErr(std::string_view text);

}  // namespace corvane
