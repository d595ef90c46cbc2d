// The shutdown signals (interrupt and termination) and the ignored SIGPIPE.
#pragma once

#include <chrono>
#include <optional>

#include "core/result.hpp"

namespace corvane::platform {

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread it starts afterwards
// inherits the block and the signals stay pending until waitForShutdownSignal takes them, and
// sets SIGPIPE to be ignored, so that writing to a closed connection fails with EPIPE instead of
// ending the process. Call it first in main, before any thread exists. Fails with the
// pthread_sigmask or sigaction error.
Status blockShutdownSignals();

// Waits until SIGINT or SIGTERM arrives (or is already pending) and returns its number (2 or 15).
// Requires blockShutdownSignals. One call takes one signal; a later one is left pending.
int waitForShutdownSignal();

// As waitForShutdownSignal, but gives up after |timeout| and returns nothing then.
std::optional<int> waitForShutdownSignalFor(std::chrono::milliseconds timeout);

}  // namespace corvane::platform
