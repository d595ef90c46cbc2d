/*
 * Tests the TLS layer end to end: contexts built from options, PEM or files; handshakes over
 * loopback TCP or socket pairs; certificate checks in both directions; version choice; and how end
 * of stream, close, deadlines and failed handshakes are reported. certs() builds the shared
 * certificates once, on first use. handshake() and cutPair() run the server handshake on an async
 * thread while the calling thread runs the client, because each side waits on the other's
 * messages. Most cases assert the exact error kind and message text.
 */
#include "net/tls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "net/test_certs.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using corvane::testing::CertSpec;
using corvane::testing::makeCert;
using corvane::testing::makeLocalhostCert;
using corvane::testing::makeRoot;
using corvane::testing::TestCert;

// The future comes from std::async, whose destructor waits for the thread. Returning with the
// thread stuck would hang the test, so it aborts instead.
template <typename T>
T await(std::future<T>& f, std::chrono::milliseconds limit = 10s) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return within " << limit.count() << " ms";
    std::abort();  // the blocked thread cannot be joined
  }
  return f.get();
}

// Certificates shared by the tests of this file (RSA keys take a while to make).
struct Certs {
  // Members initialise in declaration order. The roots must come before the issued certificates,
  // because issue() reads rootA and rootB.
  TestCert localhost = makeLocalhostCert();
  TestCert rootA = makeRoot("Root A");
  TestCert rootB = makeRoot("Root B");
  TestCert serverA = issue(rootA, "server A", {"localhost"});
  TestCert serverB = issue(rootB, "server B", {"localhost"});
  TestCert clientA = issue(rootA, "client A", {});
  TestCert clientB = issue(rootB, "client B", {});

  // A non-CA certificate signed by |root|. An empty |dns| gives no subjectAltName at all.
  static TestCert issue(const TestCert& root, std::string cn, std::vector<std::string> dns) {
    CertSpec s;
    s.commonName = std::move(cn);
    s.dnsNames = std::move(dns);
    return makeCert(s, &root);
  }
};

const Certs& certs() {
  // A function-local static is built once, thread-safely, on first call. All tests share it, so
  // RSA generation happens once per process.
  static const Certs c;
  return c;
}

// Both ends of a TLS connection over loopback TCP, or their handshake errors.
struct Handshakes {
  // Both start as errors, so on an early return the tests' assertions report "not run" rather than
  // reading an empty result.
  Result<ConnPtr> client = Error("not run");
  Result<ConnPtr> server = Error("not run");
};

// Listens on port 0 so the system picks a free port, which the client reads back via port(). Each
// path after the server thread starts reaches await(serving), so the thread never outlives l and
// serverCtx, which it captures by reference.
Handshakes handshake(const TLSClientOptions& clientOptions, const TLSServerOptions& serverOptions) {
  Handshakes h;
  auto clientCtx = tlsClientContext(clientOptions);
  auto serverCtx = tlsServerContext(serverOptions);
  if (!clientCtx) {
    ADD_FAILURE() << clientCtx.error().message();
    return h;
  }
  if (!serverCtx) {
    ADD_FAILURE() << serverCtx.error().message();
    return h;
  }
  auto l = listenTCP("127.0.0.1", 0);
  if (!l) {
    ADD_FAILURE() << l.error().message();
    return h;
  }
  auto serving = std::async(std::launch::async, [&]() -> Result<ConnPtr> {
    auto raw = (*l)->accept();
    if (!raw) return raw.error();
    return tlsServer(std::move(*raw), *serverCtx, after(5s));
  });
  auto raw = dialTCP("127.0.0.1", (*l)->port(), 5s);
  // With no client, the server thread stays in accept. The listener is closed before awaiting that
  // thread.
  if (!raw) {
    ADD_FAILURE() << raw.error().message();
    (*l)->close();
  } else {
    h.client = tlsClient(std::move(*raw), *clientCtx, after(5s));
  }
  h.server = await(serving);
  return h;
}

// Only the identity is set; versions, client verification and security level keep their defaults.
TLSServerOptions serverWith(const TestCert& cert) {
  TLSServerOptions o;
  o.certPem = cert.certPem;
  o.keyPem = cert.keyPem;
  return o;
}

// Turns a read failure into "error: …" text, so an EXPECT_EQ on the result shows the cause in its
// diff.
std::string readSome(Conn& c, size_t n) {
  std::string s(n, '\0');
  auto st = readFull(c, std::span(reinterpret_cast<std::uint8_t*>(s.data()), n));
  if (!st) return "error: " + st.error().message();
  return s;
}

// The default versions on both sides give TLS 1.3. "localhost" matches the certificate's DNS
// entry.
TEST(TLS, SelfSignedServerTrustedAsTheOnlyRootCarriesDataBothWays) {
  TLSClientOptions co;
  co.rootPem = certs().localhost.certPem;
  co.serverName = "localhost";
  auto h = handshake(co, serverWith(certs().localhost));
  ASSERT_TRUE(h.client) << h.client.error().message();
  ASSERT_TRUE(h.server) << h.server.error().message();
  EXPECT_EQ(tlsVersionName(**h.client), "TLSv1.3");
  EXPECT_EQ(tlsVersionName(**h.server), "TLSv1.3");
  ASSERT_TRUE((*h.client)->write("hello server"));
  EXPECT_EQ(readSome(**h.server, 12), "hello server");
  ASSERT_TRUE((*h.server)->write("hello client"));
  EXPECT_EQ(readSome(**h.client, 12), "hello client");
  // Both ends of the same TCP connection, so the client's remote address is the server's local
  // one.
  EXPECT_EQ((*h.client)->remoteAddress(), (*h.server)->localAddress());
}

// Only the client is pinned to 1.2; the server keeps its default range, which must still include
// 1.2.
TEST(TLS, TLS12OnlyClientNegotiatesTLS12WithAServerOfferingBoth) {
  TLSClientOptions co;
  co.minVersion = TLS1_2_VERSION;
  co.maxVersion = TLS1_2_VERSION;
  auto h = handshake(co, serverWith(certs().localhost));
  ASSERT_TRUE(h.client) << h.client.error().message();
  ASSERT_TRUE(h.server) << h.server.error().message();
  EXPECT_EQ(tlsVersionName(**h.client), "TLSv1.2");
  EXPECT_EQ(tlsVersionName(**h.server), "TLSv1.2");
  ASSERT_TRUE((*h.client)->write("ping"));
  EXPECT_EQ(readSome(**h.server, 4), "ping");
}

TEST(TLS, ServerIsVerifiedAgainstTheConfiguredRootOnly) {
  struct Case {
    std::string name;
    std::string rootPem;
    bool verify;
    std::string serverName;
    const TestCert* server;
    std::string clientError;                                            // empty: the handshake succeeds
    std::string serverError = "tls handshake: tlsv1 alert unknown ca";  // the client's alert
  };
  const Certs& c = certs();
  // Taken together, these cases say that setting rootPem turns verification on even with verify
  // false ("another root" fails). With no root, verify true fails and verify false accepts any
  // server. Text without a certificate counts as a root given but gives nothing to trust. Only a
  // name mismatch makes the client send "bad certificate" instead of "unknown ca".
  const Case cases[] = {
      {"server from the trusted root", c.rootA.certPem, false, "", &c.serverA, ""},
      {"server from another root", c.rootA.certPem, false, "", &c.serverB,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {"both roots trusted", c.rootA.certPem + c.rootB.certPem, false, "", &c.serverB, ""},
      {"verification without any root", "", true, "", &c.serverA,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {"root text without a certificate", "not a certificate", false, "", &c.serverA,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {"no root, no verification", "", false, "", &c.serverB, ""},
      {"matching server name", c.rootA.certPem, false, "localhost", &c.serverA, ""},
      {"other server name", c.rootA.certPem, false, "device.local", &c.serverA,
       "tls handshake: certificate verify failed: hostname mismatch",
       "tls handshake: sslv3 alert bad certificate"},
  };
  // SCOPED_TRACE adds the case name to every failure inside this iteration.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSClientOptions co;
    co.rootPem = tc.rootPem;
    co.verifyServer = tc.verify;
    co.serverName = tc.serverName;
    auto h = handshake(co, serverWith(*tc.server));
    if (tc.clientError.empty()) {
      EXPECT_TRUE(h.client) << h.client.error().message();
      EXPECT_TRUE(h.server) << h.server.error().message();
    } else {
      // An ASSERT ends the whole test, so the cases after a failing one are not run.
      ASSERT_FALSE(h.client);
      EXPECT_EQ(h.client.error().message(), tc.clientError);
      EXPECT_EQ(h.client.error().kind(), ErrorKind::protocol);
      // The client's alert tells the server why.
      ASSERT_FALSE(h.server);
      EXPECT_EQ(h.server.error().message(), tc.serverError);
    }
  }
}

TEST(TLS, ServerRequiringAClientCertificateChecksIt) {
  struct Case {
    std::string name;
    int version;
    const TestCert* client;  // null: none
    std::string serverError;
  };
  const Certs& c = certs();
  const Case cases[] = {
      {"certificate from the root, TLS 1.2", TLS1_2_VERSION, &c.clientA, ""},
      {"certificate from the root, TLS 1.3", TLS1_3_VERSION, &c.clientA, ""},
      {"no certificate, TLS 1.2", TLS1_2_VERSION, nullptr,
       "tls handshake: peer did not return a certificate"},
      {"no certificate, TLS 1.3", TLS1_3_VERSION, nullptr,
       "tls handshake: peer did not return a certificate"},
      {"certificate from another root, TLS 1.2", TLS1_2_VERSION, &c.clientB,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {"certificate from another root, TLS 1.3", TLS1_3_VERSION, &c.clientB,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSClientOptions co;
    // Pinning min and max together forces the version, so each case runs both protocol flows.
    co.minVersion = co.maxVersion = tc.version;
    co.rootPem = c.rootA.certPem;
    if (tc.client) {
      co.certPem = tc.client->certPem;
      co.keyPem = tc.client->keyPem;
    }
    TLSServerOptions so = serverWith(c.serverA);
    // Setting clientRootPem makes the server demand a client certificate and check it against
    // rootA.
    so.clientRootPem = c.rootA.certPem;
    auto h = handshake(co, so);
    if (tc.serverError.empty()) {
      ASSERT_TRUE(h.client) << h.client.error().message();
      ASSERT_TRUE(h.server) << h.server.error().message();
      ASSERT_TRUE((*h.client)->write("ok"));
      EXPECT_EQ(readSome(**h.server, 2), "ok");
      continue;
    }
    ASSERT_FALSE(h.server);
    EXPECT_EQ(h.server.error().message(), tc.serverError);
    // In TLS 1.2 the client's handshake fails on the server's alert; in TLS 1.3 the
    // client finishes first and meets the alert on its first read.
    if (tc.version == TLS1_2_VERSION) {
      ASSERT_FALSE(h.client);
      EXPECT_EQ(h.client.error().kind(), ErrorKind::protocol);
      // Only the prefix is checked; the rest names the alert the client received.
      EXPECT_TRUE(h.client.error().message().starts_with("tls handshake: ")) << h.client.error().message();
    } else {
      ASSERT_TRUE(h.client) << h.client.error().message();
      std::uint8_t b[1];
      auto r = (*h.client)->read(b);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::protocol);
      EXPECT_TRUE(r.error().message().starts_with("tls: tlsv1")) << r.error().message();
    }
  }
}

TEST(TLS, DeviceFormAcceptsOldCertificatesOverTLS12) {
  // Devices sign with SHA-1 and may use 1024-bit RSA keys.
  TestCert root = makeRoot("Device Root", 1024, EVP_sha1());
  CertSpec deviceSpec;
  deviceSpec.commonName = "Device";
  deviceSpec.rsaBits = 1024;
  deviceSpec.digest = EVP_sha1();
  TestCert device = makeCert(deviceSpec, &root);
  // Copied from deviceSpec, so the host certificate is also 1024-bit RSA signed with SHA-1.
  CertSpec hostSpec = deviceSpec;
  hostSpec.commonName = "Host";
  TestCert host = makeCert(hostSpec, &root);

  TLSClientOptions co;
  co.minVersion = co.maxVersion = TLS1_2_VERSION;
  co.certPem = host.certPem;
  co.keyPem = host.keyPem;
  co.rootPem = root.certPem;
  co.verifyServer = true;
  TLSServerOptions so = serverWith(device);
  so.clientRootPem = root.certPem;
  so.minVersion = so.maxVersion = TLS1_2_VERSION;
  // Level 0 lets OpenSSL accept the 1024-bit keys and SHA-1 signatures that its default level
  // rejects.
  so.securityLevel = 0;
  auto h = handshake(co, so);
  ASSERT_TRUE(h.client) << h.client.error().message();
  ASSERT_TRUE(h.server) << h.server.error().message();
  EXPECT_EQ(tlsVersionName(**h.client), "TLSv1.2");
  ASSERT_TRUE((*h.server)->write("lockdown"));
  EXPECT_EQ(readSome(**h.client, 8), "lockdown");
}

TEST(TLS, HandshakeCutShortOrNeverAnsweredFailsWithoutHanging) {
  struct Case {
    std::string name;
    std::function<void(Conn&)> peer;  // plays the server on the raw connection
    std::string message;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"closed after the hello",
       [](Conn& c) {
         // Take in the whole hello, so that the close is a clean end of the stream.
         std::uint8_t b[4096];
         // The loop ends when a read fails, at the latest when this 100 ms deadline passes.
         c.setReadDeadline(after(100ms));
         while (c.read(b)) {
         }
         c.close();
       },
       "tls handshake: EOF", ErrorKind::endOfInput},
      {"answers with plain text",
       [](Conn& c) {
         // Ten bytes of the client hello are taken before the reply. The HTTP text does not start
         // like a TLS record header, hence "wrong version number".
         std::uint8_t b[10];
         (void)readFull(c, b);
         (void)c.write("HTTP/1.1 400 Bad Request\r\n\r\n");
       },
       "tls handshake: wrong version number", ErrorKind::protocol},
      {"never answers", [](Conn&) { std::this_thread::sleep_for(600ms); }, "", ErrorKind::timeout},
  };
  auto ctx = tlsClientContext({});
  ASSERT_TRUE(ctx);
  // The client's 300 ms deadline is shorter than the 600 ms that the "never answers" peer sleeps,
  // so that case must end in a timeout.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [client, server] = socketPair();
    // tc and server are used by reference. await(peer) returns before either leaves scope.
    auto peer = std::async(std::launch::async, [&, &server = server] { tc.peer(*server); });
    auto r = tlsClient(std::move(client), *ctx, after(300ms));
    await(peer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(tc.kind)) << r.error().message();
    if (!tc.message.empty()) {
      EXPECT_EQ(r.error().message(), tc.message);
    } else {
      // The "never answers" case has an empty message, so the timeout text is checked here; "@->@"
      // is how the unnamed socket pair ends are shown.
      EXPECT_EQ(r.error().message(), "tls handshake: read unix @->@: i/o timeout");
    }
    // The peer closed its own end, so there is nothing left to check on it.
    if (tc.kind == ErrorKind::endOfInput) continue;  // the peer closed first
    // The raw connection was closed: the peer sees the end of the stream.
    server->setReadDeadline(after(5s));
    std::uint8_t b[4096];
    // Starts as success only so the do-while has a value to assign; the loop stops at the first
    // failed read.
    Result<size_t> n = size_t{0};
    do {
      n = server->read(b);
    } while (n);
    EXPECT_TRUE(n.error().is(ErrorKind::endOfInput) || n.error().is(ErrorKind::reset)) << n.error().message();
  }
}

// A Conn that can cut the stream in the middle of a write, to play a peer that dies mid-record.
class CuttingConn final : public Conn {
 public:
  explicit CuttingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  // Takes effect on the next write: only its first |n| bytes are sent, then the inner connection
  // is closed. SIZE_MAX means no cut.
  void cutNextWriteAfter(size_t n) { cutAfter_ = n; }
  Result<size_t> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  using Conn::write;
  Status write(std::span<const std::uint8_t> data) override {
    size_t cut = cutAfter_.load();
    if (cut == SIZE_MAX) return inner_->write(data);
    // With n = 9, the peer gets a 5-byte record header and 4 payload bytes: the start of a record
    // without its end.
    auto s = inner_->write(data.first(std::min(cut, data.size())));
    inner_->close();
    return s;
  }
  void close() override { inner_->close(); }
  void setReadDeadline(TimePoint t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { inner_->setWriteDeadline(t); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  ConnPtr inner_;
  // Atomic because the test thread arms it while a TLS write may run on another thread.
  std::atomic<size_t> cutAfter_{SIZE_MAX};
};

struct CutPair {
  ConnPtr client;
  ConnPtr server;
  CuttingConn* serverRaw = nullptr;
};

CutPair cutPair() {
  CutPair p;
  auto [a, b] = socketPair();
  auto cutting = std::make_unique<CuttingConn>(std::move(b));
  // The pointer is taken before the unique_ptr is moved into the server handshake thread.
  p.serverRaw = cutting.get();
  auto sctx = tlsServerContextFromPEM(certs().localhost.certPem, certs().localhost.keyPem);
  auto cctx = tlsClientContext({});
  if (!sctx || !cctx) {
    ADD_FAILURE() << "contexts";
    return p;
  }
  auto serving =
      std::async(std::launch::async, [&] { return tlsServer(std::move(cutting), *sctx, after(5s)); });
  auto c = tlsClient(std::move(a), *cctx, after(5s));
  auto s = await(serving);
  if (!c || !s) {
    ADD_FAILURE() << "handshake: " << (!c ? c.error().message() : s.error().message());
    return p;
  }
  p.client = std::move(*c);
  p.server = std::move(*s);
  return p;
}

TEST(TLS, EndOfStreamKinds) {
  struct Case {
    std::string name;
    std::function<void(CutPair&)> end;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"close_notify", [](CutPair& p) { p.server->close(); }, ErrorKind::endOfInput, "EOF"},
      {"stream ends between records", [](CutPair& p) { p.serverRaw->close(); }, ErrorKind::endOfInput, "EOF"},
      {"stream ends inside a record",
       [](CutPair& p) {
         // The next TLS record written by the server is cut to 9 bytes, so the client sees a
         // partial record.
         p.serverRaw->cutNextWriteAfter(9);
         (void)p.server->write("a record that never arrives whole");
       },
       ErrorKind::unexpectedEndOfInput, "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CutPair p = cutPair();
    ASSERT_TRUE(p.client && p.server);
    ASSERT_TRUE(p.server->write("first"));
    EXPECT_EQ(readSome(*p.client, 5), "first");
    tc.end(p);
    std::uint8_t b[64];
    auto r = p.client->read(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tc.kind);
    EXPECT_EQ(r.error().message(), tc.message);
    // Each read after the end of stream returns the same kind.
    r = p.client->read(b);  // and it stays so
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tc.kind);
  }
}

TEST(TLS, CloseFromAnotherThreadWakesBlockedReadAndWrite) {
  CutPair p = cutPair();
  ASSERT_TRUE(p.client && p.server);
  std::uint8_t b[64];
  auto reading = std::async(std::launch::async, [&] { return p.client->read(b); });
  // Nobody reads on the server side, so a large write blocks once the socket buffers are full.
  std::vector<std::uint8_t> big(16 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return p.client->write(big); });
  std::this_thread::sleep_for(100ms);
  p.client->close();
  auto r = await(reading);
  auto w = await(writing);
  ASSERT_FALSE(r);
  ASSERT_FALSE(w);
  EXPECT_EQ(r.error().kind(), ErrorKind::closed);
  EXPECT_EQ(w.error().kind(), ErrorKind::closed) << w.error().message();
  // After close, reads and writes fail with this fixed message, whether they were already blocked
  // or start afterwards.
  EXPECT_EQ(r.error().message(), "use of closed network connection");
  r = p.client->read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::closed);
}

TEST(TLS, ReadDeadlineWakesAPendingReadAndANewOneMakesTheConnectionUsable) {
  CutPair p = cutPair();
  ASSERT_TRUE(p.client && p.server);
  std::uint8_t b[64];
  auto reading = std::async(std::launch::async, [&] { return p.client->read(b); });
  std::this_thread::sleep_for(50ms);
  // A deadline in the past wakes the pending read with a timeout.
  p.client->setReadDeadline(Clock::now() - 1s);
  auto r = await(reading);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
  EXPECT_EQ(r.error().message(), "read unix @->@: i/o timeout");
  // Clearing the deadline makes reads block normally again; the connection is not left broken by
  // the timeout.
  p.client->setReadDeadline(kNoDeadline);
  ASSERT_TRUE(p.server->write("still here"));
  EXPECT_EQ(readSome(*p.client, 10), "still here");
}

TEST(TLS, ServerContextFromFilesNamesTheFileAndTheReason) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the XXXXXX in place, so it is given the string's own writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "corvane-tls-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  auto put = [&](const std::string& name, const std::string& text) {
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  std::string cert = put("localhost.crt", certs().localhost.certPem);
  std::string key = put("localhost.key", certs().localhost.keyPem);
  // rootA's key is valid PEM but does not belong to the localhost certificate.
  std::string otherKey = put("other.key", certs().rootA.keyPem);
  std::string garbage = put("garbage.crt", "not PEM\n");
  std::string missing = (dir / "missing.crt").string();

  auto ok = tlsServerContextFromFiles(cert, key);
  EXPECT_TRUE(ok) << ok.error().message();

  struct Case {
    std::string name;
    std::string cert, key;
    std::string message;
  };
  // Each message names the file, or both files for a mismatch, followed by the reason.
  const Case cases[] = {
      {"missing certificate", missing, key,
       "read certificate file " + missing + ": No such file or directory"},
      {"garbage certificate", garbage, key, "certificate file " + garbage + ": no start line"},
      {"garbage key", cert, garbage, "key file " + garbage + ": no start line"},
      {"key of another certificate", cert, otherKey,
       "certificate " + cert + " and key " + otherKey +
           ": key does not match certificate: key values mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tlsServerContextFromFiles(tc.cert, tc.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.message);
  }
  fs::remove_all(dir);
}

TEST(TLS, ClientContextRejectsAHalfClientIdentity) {
  TLSClientOptions co;
  co.certPem = certs().clientA.certPem;
  auto r = tlsClientContext(co);
  ASSERT_FALSE(r);
  // A certificate without a key is rejected before any key is parsed.
  EXPECT_EQ(r.error().message(), "client key: missing");
  // A key from another certificate is also rejected: it parses, but the pair must match.
  co.keyPem = certs().clientB.keyPem;
  r = tlsClientContext(co);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client key does not match certificate: key values mismatch");
}

TEST(TLS, WrongKindOfContextClosesTheRawConnection) {
  auto sctx = tlsServerContextFromPEM(certs().localhost.certPem, certs().localhost.keyPem);
  ASSERT_TRUE(sctx);
  auto [a, b] = socketPair();
  // A server context handed to tlsClient fails with invalidArgument and no handshake is attempted.
  auto r = tlsClient(std::move(a), *sctx, after(1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::invalidArgument);
  EXPECT_EQ(r.error().message(), "tls handshake: not a client context");
  std::uint8_t buf[1];
  // Even on that failure the raw connection is closed, so its peer sees the end of the stream.
  auto n = b->read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), ErrorKind::endOfInput);
}

}  // namespace
}  // namespace corvane::net
