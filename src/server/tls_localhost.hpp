// The localhost certificate: where it lives, making it, and having the user's trust store accept it.
#pragma once

#include <string>

#include "core/result.hpp"

namespace corvane::server {

// (configuration directory)/Corvane/tls. Asks for the user's home directory first and fails
// with that error when it is unknown (the home directory is not used otherwise), then for the
// configuration directory and fails with that error when it is unknown.
Result<std::string> localhostTLSDir();

struct LocalhostTLSPaths {
  std::string certPath;  // .../Corvane/tls/localhost.crt, empty when the directory is unknown
  std::string keyPath;   // .../Corvane/tls/localhost.key, empty when the directory is unknown
  bool exist = false;    // both files exist (their content is not checked)
};

// The certificate and key paths under localhostTLSDir() and whether both files exist. When the
// directory is unknown both paths are empty and |exist| is false.
LocalhostTLSPaths localhostTLSPaths();

// Makes a new self-signed certificate for localhost, 127.0.0.1 and ::1 (RSA 2048, SHA-256,
// valid from one hour ago for 87600 hours, CA, server authentication, common name "Corvane
// Localhost", organisation "Corvane") and writes it to |certPath| as a PEM "CERTIFICATE" (mode
// 0644) and then its key to |keyPath| as a PEM "RSA PRIVATE KEY" in PKCS #1 (mode 0600); both are
// created or truncated and get exactly these modes. The certificate's directory is created
// first (0755, with parents). Errors: the mkdir error as it is, then "generate key: %w",
// "generate serial: %w", "create certificate: %w", "open cert path: %w", "write certificate: %w",
// "open key path: %w", "write private key: %w". A failure after the certificate was written can
// leave it without a key; localhostTLSPaths then reports the pair as missing.
Status generateLocalhostTLSCert(const std::string& certPath, const std::string& keyPath);

// Generates the pair when it is not both there (returning the generation error), then puts the
// certificate into the user's trust store; a trust failure is only printed to standard output as
// "Warning: automatic certificate trust failed: %v" and is not an error of this function.
Status ensureLocalhostTLS();

// The start-up decision between HTTPS and plain HTTP, made once before serving.
struct LocalhostTLSChoice {
  bool enabled = false;
  std::string certPath;
  std::string keyPath;
};

// The server's start-up step for the certificate: when both files exist TLS is on with them and
// nothing else happens (no generation, no trust store tool). Otherwise logs "TLS certificate not
// found, generating..." and runs ensureLocalhostTLS; on its error logs "Warning: TLS setup
// failed: %v" and TLS is off; on success TLS is on only when both files now exist.
LocalhostTLSChoice prepareLocalhostTLS();

}  // namespace corvane::server
