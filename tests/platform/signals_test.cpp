#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Restores the thread's signal mask and SIGPIPE's disposition after a test.
class SignalStateGuard {
 public:
  SignalStateGuard() {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    sigaction(SIGPIPE, nullptr, &pipe_);
  }
  ~SignalStateGuard() {
    sigaction(SIGPIPE, &pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  sigset_t mask_;
  struct sigaction pipe_;
};

TEST(Signals, ShutdownSignalsWaitForTheWaiterEvenWithThreads) {
  SignalStateGuard guard;
  ASSERT_TRUE(blockShutdownSignals());

  // A thread started afterwards inherits the block, so a process-directed signal stays
  // pending for the waiter instead of killing the process.
  std::optional<int> got;
  std::thread waiter([&] { got = waitForShutdownSignalFor(5s); });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  waiter.join();
  EXPECT_EQ(got, SIGTERM);

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(waitForShutdownSignal(), SIGINT);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForShutdownSignalFor(50ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(Signals, BrokenPipeIsAnErrorNotTheEnd) {
  SignalStateGuard guard;
  ASSERT_TRUE(blockShutdownSignals());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace corvane::platform
