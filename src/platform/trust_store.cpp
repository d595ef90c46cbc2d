/*
 * Puts the localhost certificate into a trust store by running the store tool as child processes.
 * The NSS path first creates the database if needed, then builds the check, remove and add command
 * lines and runs them in order. The check's exit status alone decides whether anything else runs.
 * Only the add step's output is collected and reported.
 */
#include "platform/trust_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace corvane::platform {
namespace {

// NSS keeps at most a handful of certificates under one name; the bound only guards against a
// tool that reports success without removing anything.
constexpr int kMaxRemovals = 64;

std::string str(std::string_view s) { return std::string(s); }

Status runTrustSteps(const TrustStoreCommands& cmds) {
  ProcessOptions quiet{.collectOutput = false};
  // The check's output is discarded. Exit status 0 means the name is already trusted, and the
  // function returns before printing anything.
  if (runProcess(cmds.check, quiet)) return {};

  printOut(str(kTrustInstallMessage) + "\n");

  // With removeTakesOne the removal repeats up to kMaxRemovals times, otherwise it runs once. The
  // first failing removal ends the loop, which is the usual way it stops once no certificate of
  // the name is left.
  for (int i = 0; i < (cmds.removeTakesOne ? kMaxRemovals : 1); ++i) {
    if (!runProcess(cmds.remove, quiet)) break;
  }

  // Default options collect the output and set no deadline, so the add may wait as long as the
  // tool does.
  ProcessRun add = runProcessCollecting(cmds.add, {});
  if (add.error) {
    return Error::withCause(
        fmt::format("windows trust failed: {}: {}", add.error->message(), add.result.output), *add.error);
  }
  return {};
}

}  // namespace

TrustStoreCommands trustStoreCommands(TrustStoreForm form, std::string_view certPath,
                                      std::string_view nssDatabaseDir) {
  const std::string tool = str(kTrustTool), name = str(kTrustNickname);
  if (form == TrustStoreForm::windowsUserRoot) {
    return TrustStoreCommands{
        .check = {tool, "-user", "-store", "Root", name},
        .remove = {tool, "-delstore", "-user", "Root", name},
        .add = {tool, "-addstore", "-user", "Root", str(certPath)},
        .removeTakesOne = false,
    };
  }
  // NSS reads the "sql:" prefix as the SQLite database format in that directory.
  const std::string db = "sql:" + str(nssDatabaseDir);
  return TrustStoreCommands{
      .check = {tool, "-L", "-d", db, "-n", name},
      .remove = {tool, "-D", "-d", db, "-n", name},
      .add = {tool, "-A", "-d", db, "-n", name, "-t", "C,,", "-i", str(certPath)},
      .removeTakesOne = true,
  };
}

Result<std::string> nssUserDatabaseDir() {
  auto home = userHomeDir();
  if (!home) return home.error();
  return *home + "/.pki/nssdb";
}

Status ensureNssDatabase(const std::string& dir) {
  struct stat st {};
  // An existing cert9.db counts as an existing database. Nothing is created and the tool is not
  // run.
  if (::stat((dir + "/cert9.db").c_str(), &st) == 0) return {};
  const std::string prefix = "create trust database " + dir;
  if (Status s = makeDirs(dir, 0700); !s) return Error::wrap(prefix, s.error());
  ProcessRun run = runProcessCollecting({str(kTrustTool), "-N", "-d", "sql:" + dir, "--empty-password"}, {});
  if (run.error) {
    return Error::withCause(fmt::format("{}: {}: {}", prefix, run.error->message(), run.result.output),
                            *run.error);
  }
  return {};
}

Status trustLocalhostCertInNss(std::string_view certPath, const std::string& nssDatabaseDir) {
  // The database must exist before the check runs against it; its error is returned unchanged.
  if (Status s = ensureNssDatabase(nssDatabaseDir); !s) return s;
  return runTrustSteps(trustStoreCommands(TrustStoreForm::nssUserDatabase, certPath, nssDatabaseDir));
}

Status trustLocalhostCert(std::string_view certPath) {
  auto dir = nssUserDatabaseDir();
  if (!dir) return dir.error();
  return trustLocalhostCertInNss(certPath, *dir);
}

}  // namespace corvane::platform
