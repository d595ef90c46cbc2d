/*
 * Generates the localhost certificate pair when either file is missing, wrapping that error, then
 * returns the platform trust-store result for the certificate path.
 */
#include "server/trust_setup.hpp"

#include "platform/trust_store.hpp"
#include "server/tls_localhost.hpp"

namespace corvane::server {

Status runSetupTrust() {
  LocalhostTLSPaths paths = localhostTLSPaths();
  if (!paths.exist) {
    if (Status s = generateLocalhostTLSCert(paths.certPath, paths.keyPath); !s) {
      return Error::wrap("failed to generate cert", s.error());
    }
  }
  return platform::trustLocalhostCert(paths.certPath);
}

}  // namespace corvane::server
