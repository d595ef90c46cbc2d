// The current user's trust store for the localhost certificate: the per-user NSS database that
// browsers on Linux read, and the Windows user "Root" store whose command lines are kept beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::platform {

// The name the certificate is stored and found under.
inline constexpr std::string_view kTrustNickname = "Corvane Localhost";
// Printed before the certificate is added; the system's own text on every platform.
inline constexpr std::string_view kTrustInstallMessage =
    "[Localhost TLS] Installing Corvane certificate. Please accept the Windows security prompt if it "
    "appears.";
// The store tool, run by name from $PATH (Windows' certutil, or NSS's certutil from libnss3-tools).
inline constexpr std::string_view kTrustTool = "certutil";

enum class TrustStoreForm {
  windowsUserRoot,  // the current Windows user's "Root" store
  nssUserDatabase,  // an NSS database such as $HOME/.pki/nssdb
};

// The form this build uses.
inline constexpr TrustStoreForm kPlatformTrustStore = TrustStoreForm::nssUserDatabase;

// The command lines of the trust steps, tool name first.
struct TrustStoreCommands {
  std::vector<std::string> check;   // exits successfully when a certificate of the name is trusted
  std::vector<std::string> remove;  // removes an older certificate of the name
  std::vector<std::string> add;     // adds the certificate file as a trusted root
  // NSS removes one certificate of a name per call, Windows all of them; when true the removal is
  // repeated until it fails, so that no older certificate of the name stays behind.
  bool removeTakesOne = false;
};

// Builds the check, remove and add command lines of |form| for the certificate file |certPath|;
// |nssDatabaseDir| is the database directory of the NSS form (ignored for Windows). Pure.
//   Windows: certutil -user -store Root NAME / -delstore -user Root NAME / -addstore -user Root PATH
//   NSS:     certutil -L -d sql:DIR -n NAME / -D -d sql:DIR -n NAME / -A -d sql:DIR -n NAME -t C,, -i PATH
TrustStoreCommands trustStoreCommands(TrustStoreForm form, std::string_view certPath,
                                      std::string_view nssDatabaseDir = {});

// The current user's NSS database directory, $HOME/.pki/nssdb (the home directory as
// userHomeDir gives it). Fails with userHomeDir's error.
Result<std::string> nssUserDatabaseDir();

// Makes sure an NSS database exists in |dir|: when it has no cert9.db, creates the directory
// (and missing parents, 0700) and an empty-password database with `certutil -N -d sql:DIR
// --empty-password`. Fails with "create trust database DIR: %w" (the mkdir error), or
// "create trust database DIR: %w: %s" with the tool's error and its output.
Status ensureNssDatabase(const std::string& dir);

// Puts the certificate file |certPath| into the current user's trust store, in this order:
//   0. (NSS only) ensureNssDatabase on nssUserDatabaseDir(); its error is returned as it is;
//   1. check by name; when it succeeds the certificate counts as trusted: return, printing nothing;
//   2. print kTrustInstallMessage and a newline to standard output;
//   3. remove older certificates of the name (result ignored);
//   4. add the file, collecting the tool's output; on failure return
//      "windows trust failed: %w: %s" with the run error and the output.
// The tool is waited for without a time limit, as it may wait for the user's consent.
Status trustLocalhostCert(std::string_view certPath);

// As trustLocalhostCert with the NSS database in |nssDatabaseDir| (tests use a temporary one).
Status trustLocalhostCertInNss(std::string_view certPath, const std::string& nssDatabaseDir);

}  // namespace corvane::platform
