// TLS client and server connections over any Conn.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "net/conn.hpp"

namespace corvane::net {

// Settings shared by the connections made with them: an OpenSSL SSL_CTX.
class TLSContext {
 public:
  TLSContext(std::shared_ptr<SSL_CTX> ctx, bool server, std::string serverName = {})
      : ctx_(std::move(ctx)), server_(server), serverName_(std::move(serverName)) {}
  SSL_CTX* get() const { return ctx_.get(); }
  bool isServer() const { return server_; }
  // For a client: the name sent as SNI and checked against the server certificate.
  const std::string& serverName() const { return serverName_; }

 private:
  std::shared_ptr<SSL_CTX> ctx_;
  bool server_;
  std::string serverName_;
};

// Settings of a TLS server.
struct TLSServerOptions {
  std::string certPem;  // the server certificate, then any chain certificates (PEM)
  std::string keyPem;   // its private key (PEM)
  // When set, a client certificate is required and must lead to one of these roots (PEM).
  std::string clientRootPem;
  int minVersion = TLS1_2_VERSION;
  int maxVersion = 0;      // 0: the newest the library has (TLS 1.3)
  int securityLevel = -1;  // OpenSSL security level; -1: the library's default
};

// A server context: TLS 1.2 and 1.3, ALPN "http/1.1" when the client offers it.
// Errors name what failed to load and OpenSSL's reason.
Result<std::shared_ptr<TLSContext>> tlsServerContext(const TLSServerOptions& options);
// The same from PEM files: "read certificate file /p: No such file or directory",
// "certificate file /p: no start line", "key file /p: ...".
Result<std::shared_ptr<TLSContext>> tlsServerContextFromFiles(std::string_view certPath,
                                                              std::string_view keyPath);
Result<std::shared_ptr<TLSContext>> tlsServerContextFromPEM(std::string_view certPem,
                                                            std::string_view keyPem);

// Settings of a TLS client.
struct TLSClientOptions {
  int minVersion = TLS1_2_VERSION;
  int maxVersion = 0;   // 0: the newest the library has
  std::string certPem;  // client certificate (PEM); empty: none
  std::string keyPem;   // its private key (PEM)
  // The only trusted roots (PEM, one or more certificates). Empty: the server is
  // not verified, unless verifyServer is set.
  std::string rootPem;
  // Verify the server against rootPem even when it is empty or holds no usable
  // certificate; every handshake then fails the check.
  bool verifyServer = false;
  // Sent as SNI and compared with the server certificate; empty: neither.
  std::string serverName;
};

// A client context. The security level is 0, so that the old certificates of
// devices (SHA-1 signatures, 1024-bit RSA) are accepted; renegotiation is refused.
// The device form: min = max = TLS1_2_VERSION, certPem/keyPem from the pair
// record, rootPem = its RootCertificate with verifyServer, no serverName.
// Errors: "client certificate: ...", "client key: ...", "client key does not match certificate: ...".
Result<std::shared_ptr<TLSContext>> tlsClientContext(const TLSClientOptions& options);

// Runs the TLS handshake over |raw| and returns the TLS connection, which owns
// |raw|. |raw|'s deadlines are set to |handshakeDeadline| for the handshake and
// cleared afterwards. On failure |raw| is closed and the error reads
// "tls handshake: <reason>" (with the cause's kind kept, e.g. timeout or endOfInput).
//
// The connection allows one reading and one writing thread at a time, and
// close() from any thread. A clean close_notify from the peer reads as
// endOfInput "EOF", as does an end of the stream at a record boundary; one inside
// a record is unexpectedEndOfInput. A failed write (time-out included) leaves the
// record stream broken, so every later write fails with the same error. close()
// sends close_notify (unless a write is in progress) and closes |raw|.
Result<ConnPtr> tlsClient(ConnPtr raw, std::shared_ptr<TLSContext> ctx, TimePoint handshakeDeadline);
Result<ConnPtr> tlsServer(ConnPtr raw, std::shared_ptr<TLSContext> ctx, TimePoint handshakeDeadline);

// "TLSv1.2", "TLSv1.3", ...; empty when |conn| is not a TLS connection.
std::string tlsVersionName(const Conn& conn);
// The protocol chosen by ALPN ("http/1.1"), or empty.
std::string tlsAlpnProtocol(const Conn& conn);
// Sends a TLS 1.3 key update now; with |requestPeer| the peer updates its keys too.
Status tlsKeyUpdate(Conn& conn, bool requestPeer);

// The text of OpenSSL's most recent error on this thread ("certificate verify failed"),
// or |fallback| when there is none; clears the thread's error queue.
std::string takeOpenSSLError(std::string_view fallback);

}  // namespace corvane::net
