// Running external programs with one deadline, collecting their combined output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "net/conn.hpp"

namespace corvane::platform {

// At most this many bytes of a program's output are kept; the rest is read and dropped
// so that a chatty program never blocks on a full pipe.
inline constexpr size_t kMaxProcessOutput = 1 << 20;

struct ProcessOptions {
  // Standard output and standard error combined into one text; when false both go to /dev/null.
  bool collectOutput = true;
  // When it passes, the program's whole process group is killed.
  net::TimePoint deadline = net::kNoDeadline;
};

struct ProcessResult {
  std::string output;  // combined standard output and standard error (empty when not collected)
  int exitCode = -1;   // the exit status, or -1 when the program did not start or was killed by a signal
};

// The full outcome of one run: what the program wrote and, when the run failed, why.
struct ProcessRun {
  ProcessResult result;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Runs |argv| (argv[0] looked up on $PATH unless it holds a slash) in a process group of its
// own, with standard input from /dev/null and the signal mask and dispositions reset to the
// defaults, and waits until it exits or the deadline passes. Returns the collected output in
// every case, and an error when the run failed:
//   - `exec: "NAME": executable file not found in $PATH` (ErrorKind::notFound) when no such
//     program is on $PATH; other start failures name posix_spawnp and the errno text;
//   - `exit status N` when it exits with a non-zero status N;
//   - `signal: killed` (ErrorKind::timeout) when the deadline passed and the group was killed;
//     `signal: NAME` when a signal ended it otherwise;
//   - `context deadline exceeded` (ErrorKind::timeout) when the deadline had passed before the
//     start; the program is then not started.
// The program is always reaped; no descriptor of the run outlives the call. Processes the
// program leaves behind in its group after it exits are not waited for.
ProcessRun runProcessCollecting(const std::vector<std::string>& argv, const ProcessOptions& options);

// As runProcessCollecting, for callers that do not need the output of a failed run: the
// result on success (exit status 0), else the error.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

}  // namespace corvane::platform
