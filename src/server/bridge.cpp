/*
 * Dispatches the first command-line argument to one of the bridge's commands, or runs the server
 * when there is none. runServer connects a Router to a Server through a Context and chooses TLS or
 * plain HTTP. A separate thread waits for a shutdown signal and calls Server::shutdown, which
 * makes the blocking Server::serve on the main thread return its closed error. Any listen,
 * TLS-load or other serve error is logged and ends the process with status 1.
 */
#include "server/bridge.hpp"

#include <cstdlib>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "core/version.hpp"
#include "net/socket.hpp"
#include "net/tls.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"
#include "platform/usbmuxd_address.hpp"
#include "server/autostart.hpp"
#include "server/tls_localhost.hpp"
#include "server/trust_setup.hpp"

namespace corvane::server {

namespace {

constexpr std::string_view kHelp =
    "Usage: pelko-bridge [command]\n"
    "\n"
    "Commands:\n"
    "  (none)      Start the bridge server\n"
    "  install     Register auto-start on login\n"
    "  uninstall   Remove auto-start registration\n"
    "  setup-trust Add UI cert to system/browser trust store (sudo on Linux)\n"
    "  status      Check usbmuxd connectivity\n"
    "  version     Print version info\n"
    "  help        Show this help\n";

int runServer(const Settings& settings) {
  Router router;
  registerRoutes(router);
  Context ctx{settings, checkUsbmuxd};
  // The handler captures router and ctx by reference. That holds because both are declared before
  // server, so they are destroyed after it.
  Server server([&](Exchange& ex) { router.serve(ctx, ex); });
  std::string addr = fmt::format("{}:{}", settings.listenHost, settings.listenPort);

  // The TLS choice is made before the shutdown thread starts and before anything is logged.
  LocalhostTLSChoice tlsChoice = prepareLocalhostTLS();

  // The shutdown task: the first signal starts a graceful stop; later ones are not acted on.
  std::thread shutdownTask([&server] {
    platform::waitForShutdownSignal();
    logLine("Shutting down...");
    // Once shutdown closes the listener, serve below returns the closed error and the main thread
    // goes on to join this thread.
    server.shutdown(std::chrono::seconds(5));
  });
  auto fatal = [&](const Error& e) {
    logf("Server error: {}", e);
    std::exit(1);  // the shutdown task is still waiting for a signal; the process ends here
  };

  logf("Corvane v{} starting on {}", kVersionText, addr);
  logf("Platform: {}/{}", platform::kPlatformOS, platform::kPlatformArch);
  logLine(checkUsbmuxd() ? "usbmuxd: reachable" : "usbmuxd: not reachable (is an iOS device connected?)");
  net::raiseOpenFileLimit();

  std::shared_ptr<net::TLSContext> tls;
  if (tlsChoice.enabled) {
    logf("TLS enabled with certificate {}", tlsChoice.certPath);
  } else {
    logLine("TLS certificate not configured, falling back to plain HTTP");
  }
  auto listener = net::listenTCP(settings.listenHost, settings.listenPort);
  if (!listener) fatal(listener.error());
  if (tlsChoice.enabled) {
    auto loaded = net::tlsServerContextFromFiles(tlsChoice.certPath, tlsChoice.keyPath);
    // fatal never returns because it calls std::exit, so *loaded is only reached when loading
    // succeeded.
    if (!loaded) fatal(loaded.error());
    tls = *loaded;
  }
  Status served = server.serve(std::move(*listener), tls);
  // The only normal way out of serve is the closed error produced by shutdown; any other error
  // exits with status 1.
  if (!served.error().is(ErrorKind::closed)) fatal(served.error());
  // Let the graceful stop (at most 5 seconds) finish before the process ends.
  shutdownTask.join();
  logLine("Corvane stopped.");
  return 0;
}

}  // namespace

// Only whether the dial succeeds within 2 seconds is used, by the start-up log, the status command
// and the Context.
bool checkUsbmuxd() { return static_cast<bool>(platform::dialUsbmuxd(std::chrono::seconds(2))); }

int runMain(int argc, char** argv, const Settings& settings) {
  (void)platform::blockShutdownSignals();
  // Any arguments after argv[1] are ignored.
  if (argc < 2) return runServer(settings);
  std::string_view cmd = argv[1];
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    printOut(fmt::format("Corvane v{}\n\n{}", kVersionText, kHelp));
    return 0;
  }
  if (cmd == "version") {
    printOut(fmt::format("Corvane v{} ({}/{})\n", kVersionText, platform::kPlatformOS, platform::kPlatformArch));
    return 0;
  }
  if (cmd == "status") {
    printOut(checkUsbmuxd() ? "usbmuxd: reachable\n" : "usbmuxd: not reachable\n");
    printOut(fmt::format("platform: {}/{}\n", platform::kPlatformOS, platform::kPlatformArch));
    return 0;
  }
  // "--setup-trust" is accepted as well as the bare command name.
  if (cmd == "setup-trust" || cmd == "--setup-trust") {
    if (auto st = runSetupTrust(); !st) {
      printErr(fmt::format("Setup trust failed: {}\n", st.error()));
      return 1;
    }
    return 0;
  }
  if (cmd == "install") {
    if (auto st = installAutoStart(); !st) {
      printErr(fmt::format("Install failed: {}\n", st.error()));
      return 1;
    }
    printOut("Corvane installed for auto-start.\n");
    return 0;
  }
  if (cmd == "uninstall") {
    if (auto st = uninstallAutoStart(); !st) {
      printErr(fmt::format("Uninstall failed: {}\n", st.error()));
      return 1;
    }
    printOut("Corvane auto-start removed.\n");
    return 0;
  }
  printErr(fmt::format("Unknown command: {}\nRun 'pelko-bridge help' for usage.\n", cmd));
  return 1;
}

}  // namespace corvane::server
