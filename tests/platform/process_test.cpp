/*
 * Exercises runProcess and runProcessCollecting: merged standard output and error, the wording and
 * kinds of start failures, non-zero exits that keep their output, deadlines that kill the whole
 * process group, and discarded output. It also checks what a child inherits, namely its signal
 * mask, dispositions and file descriptors, and that no descriptor or child remains after runs.
 * runProcessCollecting returns the result alongside an optional error, so output can be inspected
 * after a failure; runProcess yields either the result or the error. openFds, processEnded and
 * waitEnded read /proc to observe descriptors and other processes.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/test_env.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;

// Lists this process's open descriptor numbers from /proc/self/fd, leaving out the one opendir
// itself holds, so two calls compare equal when nothing else changed. Returns an empty set if the
// directory cannot be opened.
std::set<std::string> openFds() {
  std::set<std::string> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(self)) continue;
    fds.insert(name);
  }
  ::closedir(d);
  return fds;
}

// True when |pid| is gone or only a zombie waiting for its new parent.
bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The state letter comes after the command name's closing parenthesis and one space; rfind finds
  // the last ')' so a name that contains ')' does not mislead it.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Polls up to 200 times at 10 ms intervals, about two seconds in all, for the process to end.
bool waitEnded(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (processEnded(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, CombinesStandardOutputAndErrorInOrder) {
  // The expected text needs the stderr line between the two stdout lines, in the order written,
  // not appended after them.
  auto r = runProcess({"sh", "-c", "echo out; echo err >&2; echo out2"}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "out\nerr\nout2\n");
  EXPECT_EQ(r->exitCode, 0);
}

// Start failures give exitCode -1 and empty output. A bare name, the empty one included, is
// searched on PATH, while a path is run directly and reports the fork/exec errno text; an empty
// argv is invalidArgument.
TEST(Process, StartFailuresUseTheExecWording) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {"not on PATH",
       {"corvane-no-such-tool", "x"},
       "exec: \"corvane-no-such-tool\": executable file not found in $PATH",
       ErrorKind::notFound},
      {"empty name", {""}, "exec: \"\": executable file not found in $PATH", ErrorKind::notFound},
      {"path that does not exist",
       {"/nonexistent/corvane-tool"},
       "fork/exec /nonexistent/corvane-tool: No such file or directory",
       ErrorKind::notFound},
      {"no command", {}, "exec: no command", ErrorKind::invalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRun run = runProcessCollecting(c.argv, {});
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->message(), c.message);
    EXPECT_EQ(run.error->kind(), c.kind);
    EXPECT_EQ(run.result.exitCode, -1);
    EXPECT_EQ(run.result.output, "");
  }
}

// A file found on PATH without the execute bit is reported the same as no file at all.
TEST(Process, NonExecutableFileOnPathIsNotFound) {
  TempDir dir;
  std::ofstream(dir / "corvane-plain") << "echo hi\n";
  ::chmod((dir / "corvane-plain").c_str(), 0644);
  corvane::testing::EnvGuard env;
  env.set("PATH", dir.path() + ":/usr/bin:/bin");
  ProcessRun run = runProcessCollecting({"corvane-plain"}, {});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "exec: \"corvane-plain\": executable file not found in $PATH");
}

// A non-zero exit is an error in both calls: runProcessCollecting keeps the output and exit code
// next to the error, runProcess returns only the error.
TEST(Process, NonZeroExitKeepsTheOutput) {
  ProcessRun run = runProcessCollecting({"sh", "-c", "echo partial; echo why >&2; exit 3"}, {});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "exit status 3");
  EXPECT_EQ(run.result.output, "partial\nwhy\n");
  EXPECT_EQ(run.result.exitCode, 3);

  auto r = runProcess({"sh", "-c", "exit 1"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
}

// The shell prints the grandchild's pid and waits for it, so nothing ends early unless the group
// is killed. The elapsed time must be at least the deadline and far below the 30 s sleep. Output
// read before the kill is kept, which is how the pid is recovered, and waitEnded then checks that
// the grandchild died too.
TEST(Process, DeadlineKillsTheWholeGroupAndKeepsOutput) {
  auto start = net::Clock::now();
  // The shell starts a grandchild in the same group and waits for it.
  ProcessRun run =
      runProcessCollecting({"sh", "-c", "sleep 30 & echo $!; wait"}, {.deadline = start + 300ms});
  auto took = net::Clock::now() - start;
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "signal: killed");
  EXPECT_TRUE(run.error->is(ErrorKind::timeout));
  EXPECT_EQ(run.result.exitCode, -1);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  pid_t grandchild = std::atoi(run.result.output.c_str());
  ASSERT_GT(grandchild, 0) << run.result.output;
  EXPECT_TRUE(waitEnded(grandchild)) << "the grandchild survived the deadline";
}

// With the deadline already past, the error is the deadline message rather than a kill; the
// marker, checked after 50 ms, shows that sh never ran touch.
TEST(Process, DeadlinePassedBeforeStartRunsNothing) {
  TempDir dir;
  std::string marker = dir / "ran";
  ProcessRun run =
      runProcessCollecting({"sh", "-c", "touch " + marker}, {.deadline = net::Clock::now() - 1ms});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "context deadline exceeded");
  EXPECT_EQ(run.error->kind(), ErrorKind::timeout);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// cat finishes with no output only if its standard input is at end of file at once; the 5 s
// deadline bounds the wait otherwise.
TEST(Process, StandardInputIsEmpty) {
  auto r = runProcess({"cat"}, {.deadline = net::after(5s)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "");
}

// With collectOutput off, the output is empty, but the exit code and the deadline kill still work.
TEST(Process, OutputCanBeDiscarded) {
  auto r = runProcess({"sh", "-c", "echo out; echo err >&2"}, {.collectOutput = false});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->exitCode, 0);

  auto killed = runProcess({"sleep", "30"}, {.collectOutput = false, .deadline = net::after(100ms)});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "signal: killed");
}

// The parent blocks SIGTERM and SIGINT and ignores SIGPIPE before starting both children. Both
// settings are restored before any assertion can return early, so a failed check leaves this
// process's signal state unchanged.
TEST(Process, ChildStartsWithDefaultSignalMaskAndDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);

  auto status = runProcess({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {});
  // The shell sends itself SIGTERM and must die from it, which requires the signal to be unblocked
  // and at its default action in the child.
  auto selfKill = runProcessCollecting({"sh", "-c", "kill -TERM $$; sleep 5"}, {.deadline = net::after(10s)});

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(status) << status.error().message();
  // The C library keeps its two internal real-time signals (32, 33) to itself; the standard
  // signals, SIGPIPE among them, must all be at their defaults and none blocked.
  unsigned long long blocked = 0, ignored = 0;
  // grep prints SigBlk before SigIgn, in the order of /proc/self/status, so one sscanf reads both
  // hexadecimal masks.
  ASSERT_EQ(std::sscanf(status->output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << status->output;
  EXPECT_EQ(blocked, 0u);
  // The mask 0x7fffffff covers signals 1 to 31.
  EXPECT_EQ(ignored & 0x7fffffffull, 0u);  // bit n-1 is signal n
  ASSERT_TRUE(selfKill.error);
  EXPECT_EQ(selfKill.error->message(), "signal: terminated");
  // A death by SIGTERM is reported as that signal and not as a timeout, since the deadline had not
  // passed.
  EXPECT_FALSE(selfKill.error->is(ErrorKind::timeout));
}

TEST(Process, ChildInheritsOnlyStandardDescriptorsAndWhatWasAlreadyInheritable) {
  // Whatever this process inherited without close-on-exec passes on; nothing of the run does.
  std::set<std::string> want = {"0", "1", "2"};
  // Every descriptor this process holds without close-on-exec is expected in the child too; the
  // child's listing is of /proc/$$/fd, where $$ is the shell itself.
  for (const auto& fd : openFds()) {
    int flags = ::fcntl(std::stoi(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) want.insert(fd);
  }
  auto r = runProcess({"sh", "-c", "ls /proc/$$/fd"}, {});
  ASSERT_TRUE(r) << r.error().message();
  std::set<std::string> got;
  std::istringstream lines(r->output);
  for (std::string line; std::getline(lines, line);) got.insert(line);
  EXPECT_EQ(got, want);
}

// The background sleep keeps the output pipe open after sh exits. The run must return once sh
// exits, well under the 5 s sleep, instead of waiting for the pipe to close. The leftover is
// killed afterwards so it does not outlive the test.
TEST(Process, ExitIsNotHeldUpByLeftoverProcessesKeepingThePipe) {
  auto start = net::Clock::now();
  auto r = runProcess({"sh", "-c", "sleep 5 & echo $!"}, {.deadline = net::after(10s)});
  auto took = net::Clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  pid_t leftover = std::atoi(r->output.c_str());
  ASSERT_GT(leftover, 0);
  EXPECT_LT(took, 2s);
  ::kill(leftover, SIGKILL);
  EXPECT_TRUE(waitEnded(leftover));
}

TEST(Process, OutputBeyondTheBoundIsReadAndDropped) {
  // 3000000 bytes exceed the bound, yet the run succeeds and the output is exactly
  // kMaxProcessOutput long.
  auto r = runProcess({"head", "-c", "3000000", "/dev/zero"}, {.deadline = net::after(10s)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output.size(), kMaxProcessOutput);
}

// The runs cover success, a failing exit, a start failure and deadline kills with and without
// collected output. Afterwards the descriptor set must match, and waitpid must report ECHILD,
// meaning no child process of this one remains.
TEST(Process, NoDescriptorOrChildOutlivesARun) {
  std::set<std::string> before = openFds();
  (void)runProcess({"sh", "-c", "echo x"}, {});
  (void)runProcess({"sh", "-c", "exit 2"}, {});
  (void)runProcess({"corvane-no-such-tool"}, {});
  (void)runProcess({"sleep", "5"}, {.deadline = net::after(50ms)});
  (void)runProcess({"sleep", "5"}, {.collectOutput = false, .deadline = net::after(50ms)});
  EXPECT_EQ(openFds(), before);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child was left unreaped";
}

}  // namespace
}  // namespace corvane::platform
