// The install and uninstall commands: start the bridge at log-on, or stop doing so.
#pragma once

#include "core/result.hpp"

namespace corvane::server {

// Registers the running executable (its absolute path, no arguments, so it starts the server) to
// start when the user logs on; an existing registration is replaced silently. Errors: "cannot
// determine executable path: %w", "cannot resolve absolute path: %w", or the registration's own
// error (see platform::installAutostartEntry).
Status installAutoStart();

// Removes the log-on registration; fails when there is none (see platform::removeAutostartEntry).
Status uninstallAutoStart();

}  // namespace corvane::server
