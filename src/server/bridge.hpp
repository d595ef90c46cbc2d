// The bridge: the command line and the server's start-up and shutdown.
#pragma once

#include "core/settings.hpp"
#include "server/api.hpp"

namespace corvane::server {

// True when usbmuxd accepts a connection within 2 seconds (nothing is sent).
bool checkUsbmuxd();
// Runs the command named by argv[1] (or the server without one); returns the exit status.
int runMain(int argc, char** argv, const Settings& settings = {});

}  // namespace corvane::server
