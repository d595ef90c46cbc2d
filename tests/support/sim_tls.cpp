/*
 * Builds the simulated device's TLS server context, which demands a client certificate, and runs
 * server handshakes over connections that are already open. The verify callback writes the peer's
 * leaf certificate subject into a thread-local string. accept clears that string before each
 * handshake and copies it into the record afterwards.
 */
#include "sim_tls.hpp"

#include <openssl/x509.h>

#include <chrono>

namespace corvane::testing {

namespace {

// The subject of the client certificate of the handshake running on this thread.
thread_local std::string tClientSubject;

// OpenSSL calls this once per chain certificate. Depth 0 is the client's own certificate, and its
// subject is cut to 255 characters by the buffer. Returning preverifyOk unchanged leaves the trust
// decision to OpenSSL.
int recordClientCertificate(int preverifyOk, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      char buf[256] = {};
      X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
      tClientSubject = buf;
    }
  }
  return preverifyOk;
}

}  // namespace

Result<std::unique_ptr<SimTLSServer>> SimTLSServer::make(const std::string& certPem,
                                                         const std::string& keyPem,
                                                         const std::string& clientRootPem, bool only13) {
  net::TLSServerOptions o;
  o.certPem = certPem;
  o.keyPem = keyPem;
  o.clientRootPem = clientRootPem;
  o.minVersion = only13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  o.maxVersion = TLS1_3_VERSION;
  auto ctx = net::tlsServerContext(o);
  if (!ctx) return Error::wrap("simulated device TLS", ctx.error());
  // Without FAIL_IF_NO_PEER_CERT, a client that sends no certificate would still complete the
  // handshake.
  SSL_CTX_set_verify((*ctx)->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     recordClientCertificate);
  auto s = std::make_unique<SimTLSServer>();
  s->ctx_ = std::move(*ctx);
  return s;
}

Result<net::ConnPtr> SimTLSServer::accept(net::ConnPtr raw, RecordedHandshake& record) {
  // Clearing stops a subject left over from an earlier handshake on this thread from showing up in
  // this record.
  tClientSubject.clear();
  auto tls = net::tlsServer(std::move(raw), ctx_, net::after(std::chrono::seconds(10)));
  // The subject is copied before the result is checked, so a handshake rejected for an untrusted
  // chain still records who tried it.
  record.clientSubject = tClientSubject;
  if (!tls) {
    record.error = tls.error().message();
    return tls.error();
  }
  record.version = net::tlsVersionName(**tls);
  return tls;
}

}  // namespace corvane::testing
