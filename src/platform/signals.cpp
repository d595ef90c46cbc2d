/*
 * Builds one set of SIGINT and SIGTERM, blocks it and ignores SIGPIPE, and then takes those
 * signals synchronously through sigwait or sigtimedwait rather than through handlers. The blocking
 * call must come first: the waits only see signals that are blocked and left pending.
 */
#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace corvane::platform {
namespace {

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Status blockShutdownSignals() {
  sigset_t set = shutdownSet();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return sysError("pthread_sigmask", rc);
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) return sysError("sigaction(SIGPIPE)", errno);
  return {};
}

int waitForShutdownSignal() {
  sigset_t set = shutdownSet();
  for (;;) {
    int sig = 0;
    // A failed sigwait is retried, so the call only ever returns a signal number.
    if (::sigwait(&set, &sig) == 0) return sig;
  }
}

std::optional<int> waitForShutdownSignalFor(std::chrono::milliseconds timeout) {
  sigset_t set = shutdownSet();
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
    // A deadline that has already passed becomes a zero wait, so sigtimedwait still takes a signal
    // that is pending.
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    // An interrupted wait loops and recomputes the time left from the fixed end, so interruptions
    // do not lengthen the total wait.
    if (errno == EINTR) continue;
    return std::nullopt;  // EAGAIN: the time is up
  }
}

}  // namespace corvane::platform
