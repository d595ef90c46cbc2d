#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace corvane::platform {
namespace {

using net::Clock;

// Keeps the child from outliving the run on any path: kills its group and reaps it unless
// it has been reaped already.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (!reaped_) {
      killGroup();
      waitBlocking();
    }
  }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  // The errno of a failed waitpid, 0 when the status was read.
  int waitErrno() const { return waitErrno_; }

  // Sends SIGKILL to the child's whole process group. Only valid before the child is
  // reaped: until then its pid (and so the group id) cannot be reused.
  void killGroup() {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  // Reaps the child if it has exited; true when it has been reaped.
  bool pollExit() {
    if (reaped_) return true;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) return markReaped(st);
      if (r == 0) return false;
      if (errno == EINTR) continue;
      // ECHILD: the status was taken elsewhere (SIGCHLD set to SIG_IGN reaps automatically).
      waitErrno_ = errno;
      return markReaped(0);
    }
  }
  // Waits until the child has exited and reaps it.
  void waitBlocking() {
    if (reaped_) return;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, 0);
      if (r == pid_) {
        markReaped(st);
        return;
      }
      if (errno == EINTR) continue;
      waitErrno_ = errno;
      markReaped(0);
      return;
    }
  }

 private:
  bool markReaped(int st) {
    status_ = st;
    reaped_ = true;
    return true;
  }
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
  int waitErrno_ = 0;
};

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d ? d : fmt::format("signal {}", sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error spawnError(const std::string& name, int rc) {
  bool searched = name.find('/') == std::string::npos;
  if (searched && (rc == ENOENT || rc == EACCES || rc == ENOTDIR)) {
    return errorf(ErrorKind::notFound, "exec: \"{}\": executable file not found in $PATH", name);
  }
  return Error(fmt::format("fork/exec {}: {}", name, std::strerror(rc)), kindFromErrno(rc));
}

void appendBounded(std::string& out, const char* data, size_t n) {
  if (out.size() < kMaxProcessOutput) out.append(data, std::min(n, kMaxProcessOutput - out.size()));
}

// Reads what is ready on the non-blocking |fd| into |out|. Returns false once the pipe has
// reached end of stream or failed (the caller then stops watching it).
bool drainReady(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      appendBounded(out, buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return false;
  }
}

// Milliseconds until |deadline| for poll(), rounded up; -1 for none.
int pollTimeout(net::TimePoint deadline) {
  if (deadline == net::kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

Error exitError(int status, bool killedAtDeadline) {
  if (killedAtDeadline) return Error("signal: killed", ErrorKind::timeout);
  if (WIFEXITED(status)) return errorf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return errorf("wait status {}", status);
}

}  // namespace

ProcessRun runProcessCollecting(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessRun run;
  if (argv.empty()) {
    run.error = Error("exec: no command", ErrorKind::invalidArgument);
    return run;
  }
  if (options.deadline != net::kNoDeadline && Clock::now() >= options.deadline) {
    run.error = Error("context deadline exceeded", ErrorKind::timeout);
    return run;
  }

  UniqueFd readEnd, writeEnd;
  if (options.collectOutput) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      run.error = sysError("pipe2", errno);
      return run;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    // Only our end is non-blocking; the child's end stays a normal blocking pipe.
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
      run.error = sysError("fcntl(F_SETFL)", errno);
      return run;
    }
  }

  SpawnFileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) {
    run.error = Error("posix_spawn: cannot initialise spawn attributes", ErrorKind::io);
    return run;
  }
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    if (options.collectOutput) {
      rc = ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
    } else {
      rc = ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    }
  }
  // The server blocks its shutdown signals and ignores SIGPIPE; a child must start with the
  // default mask and dispositions, or it could not be interrupted and would not see broken pipes.
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(attr.get(),
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) {
    run.error = sysError("posix_spawn attributes", rc);
    return run;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, argv[0].c_str(), actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) {
    run.error = spawnError(argv[0], rc);
    return run;
  }
  writeEnd.reset();  // the child holds its own copy; ours would keep the pipe from ever ending

  ChildGuard child(pid);
  // A pidfd lets one poll() wait for output, exit and deadline together; kernels before
  // 5.3 lack it, and then the exit is checked every few milliseconds.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr int kExitCheckMs = 10;

  bool killed = false;
  for (;;) {
    if (child.pollExit()) break;
    if (options.deadline != net::kNoDeadline && Clock::now() >= options.deadline) {
      child.killGroup();
      child.waitBlocking();
      killed = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (readEnd.valid()) fds[n++] = pollfd{readEnd.get(), POLLIN, 0};
    if (pidfd.valid()) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    int timeout = pollTimeout(options.deadline);
    if (!pidfd.valid() && (timeout < 0 || timeout > kExitCheckMs)) timeout = kExitCheckMs;
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      Error e = sysError("poll", errno);
      child.killGroup();
      child.waitBlocking();
      run.error = e;
      return run;
    }
    if (readEnd.valid() && fds[0].revents != 0) {
      if (!drainReady(readEnd.get(), run.result.output)) readEnd.reset();
    }
  }
  // What the program wrote before it ended is already in the pipe; take it without waiting
  // for processes it may have left behind holding the pipe open.
  if (readEnd.valid()) drainReady(readEnd.get(), run.result.output);

  if (child.waitErrno() != 0 && !killed) {
    run.error = sysError("waitpid", child.waitErrno());
    return run;
  }
  int status = child.status();
  if (!killed && WIFEXITED(status)) run.result.exitCode = WEXITSTATUS(status);
  if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) run.error = exitError(status, killed);
  return run;
}

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessRun run = runProcessCollecting(argv, options);
  if (run.error) return std::move(*run.error);
  return std::move(run.result);
}

}  // namespace corvane::platform
