/*
 * Resolves the running executable to an absolute path and hands it to the platform's log-on
 * registration, wrapping each lookup failure with the step that failed.
 */
#include "server/autostart.hpp"

#include "platform/autostart.hpp"
#include "platform/paths.hpp"

namespace corvane::server {

Status installAutoStart() {
  auto exe = platform::executablePath();
  if (!exe) return Error::wrap("cannot determine executable path", exe.error());
  auto absolute = platform::absolutePath(*exe);
  if (!absolute) return Error::wrap("cannot resolve absolute path", absolute.error());
  return platform::installAutostartEntry(*absolute);
}

Status uninstallAutoStart() { return platform::removeAutostartEntry(); }

}  // namespace corvane::server
