#include "net/tls.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane::net {
namespace {

using namespace std::chrono_literals;

// Plaintext handed to one SSL_write_ex: one record, so that the BIO pair never
// holds a half-written record that a concurrent read would have to interleave with.
constexpr size_t kMaxPlainPerWrite = 16 * 1024;
// Each direction of the BIO pair between the SSL object and the socket.
constexpr size_t kBioPairSize = 64 * 1024;
// The writer sends once this much ciphertext is queued.
constexpr size_t kSendBatch = 48 * 1024;
// How long close() waits to hand close_notify to the socket.
constexpr auto kCloseNotifyLimit = 5s;

constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr memBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Every certificate in |pem|, in order; an error when there is none.
Result<std::vector<X509Ptr>> parseCertificates(std::string_view pem) {
  ERR_clear_error();
  std::vector<X509Ptr> certs;
  auto bio = memBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  if (certs.empty()) return Error(takeOpenSSLError("no certificate found"), ErrorKind::invalidArgument);
  ERR_clear_error();  // the read past the last certificate
  return certs;
}

Result<PkeyPtr> parseKey(std::string_view pem) {
  ERR_clear_error();
  {
    // A text without any PEM block gets PEM's own reason ("no start line"), not the key decoder's.
    auto probe = memBio(pem);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(probe.get(), &name, &header, &data, &len) != 1) {
      return Error(takeOpenSSLError("no private key found"), ErrorKind::invalidArgument);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  auto bio = memBio(pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) return Error(takeOpenSSLError("no private key found"), ErrorKind::invalidArgument);
  return PkeyPtr(k);
}

// Installs the certificate chain |certPem| and key |keyPem| on |ctx|.
Status useCertificateAndKey(SSL_CTX* ctx, std::string_view certPem, std::string_view keyPem,
                            std::string_view certWhat, std::string_view keyWhat) {
  auto certs = parseCertificates(certPem);
  if (!certs) return Error::wrap(certWhat, certs.error());
  auto key = parseKey(keyPem);
  if (!key) return Error::wrap(keyWhat, key.error());
  ERR_clear_error();
  if (SSL_CTX_use_certificate(ctx, (*certs)[0].get()) != 1) {
    return errorf(ErrorKind::invalidArgument, "{}: {}", certWhat, takeOpenSSLError("rejected"));
  }
  for (size_t i = 1; i < certs->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*certs)[i].get()) != 1) {
      return errorf(ErrorKind::invalidArgument, "{}: chain: {}", certWhat, takeOpenSSLError("rejected"));
    }
  }
  if (X509_check_private_key((*certs)[0].get(), key->get()) != 1) {
    return errorf(ErrorKind::invalidArgument, "{} does not match certificate: {}", keyWhat,
                  takeOpenSSLError("mismatch"));
  }
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) {
    return errorf(ErrorKind::invalidArgument, "{}: {}", keyWhat, takeOpenSSLError("rejected"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return errorf(ErrorKind::invalidArgument, "{} does not match certificate: {}", keyWhat,
                  takeOpenSSLError("mismatch"));
  }
  return {};
}

// A store with every certificate of |pem| that parses; possibly empty.
X509_STORE* rootStore(std::string_view pem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (!pem.empty()) {
    auto certs = parseCertificates(pem);
    if (certs) {
      for (auto& c : *certs) X509_STORE_add_cert(store, c.get());
    }
  }
  ERR_clear_error();
  return store;
}

Status setVersions(SSL_CTX* ctx, int minVersion, int maxVersion) {
  if (SSL_CTX_set_min_proto_version(ctx, minVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, maxVersion) != 1) {
    return errorf(ErrorKind::invalidArgument, "tls versions {:#x}..{:#x}: {}", minVersion, maxVersion,
                  takeOpenSSLError("not supported"));
  }
  return {};
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kAlpnHttp11, sizeof kAlpnHttp11, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Result<std::string> readTextFile(std::string_view what, std::string_view path) {
  auto fail = [&](int err) {
    return errorf(kindFromErrno(err), "read {} file {}: {}", what, path, std::strerror(err));
  };
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

using Bytes = std::vector<std::uint8_t>;

// A TLS connection over |raw_|; see tls.hpp for its contract and design.md
// ("Connections and threads") for why it is shaped this way.
class TLSConn final : public Conn {
 public:
  TLSConn(ConnPtr raw, std::shared_ptr<TLSContext> ctx, SSL* ssl, BIO* net)
      : raw_(std::move(raw)),
        ctx_(std::move(ctx)),
        ssl_(ssl),
        net_(net),
        inBuf_(std::make_unique_for_overwrite<std::uint8_t[]>(kBioPairSize)) {}
  ~TLSConn() override {
    close();
    SSL_free(ssl_);  // frees the SSL side of the BIO pair
    BIO_free(net_);
  }

  Status handshake(TimePoint deadline);

  Result<size_t> read(std::span<std::uint8_t> buf) override;
  using Conn::write;
  Status write(std::span<const std::uint8_t> data) override;
  void close() override;
  void setReadDeadline(TimePoint t) override { raw_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { raw_->setWriteDeadline(t); }
  std::string localAddress() const override { return raw_->localAddress(); }
  std::string remoteAddress() const override { return raw_->remoteAddress(); }

  Status keyUpdate(bool requestPeer);
  std::string version() const {
    std::lock_guard lock(mu_);
    return SSL_get_version(ssl_);
  }
  std::string alpn() const {
    std::lock_guard lock(mu_);
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }

 private:
  static Error closedError() { return Error("use of closed network connection", ErrorKind::closed); }
  // Moves the ciphertext the SSL object produced into the send queue. Holds mu_.
  void collectLocked();
  // Sends the queued ciphertext. A writer waits for a send in progress and then
  // sends what is left; a reader leaves the queue to the thread already sending
  // or to a writer waiting to send.
  Status flush(std::unique_lock<std::mutex>& lock, bool reader);
  // Receives from |raw_| outside the lock and feeds the bytes to the SSL object.
  Status receive(std::unique_lock<std::mutex>& lock);

  ConnPtr raw_;
  std::shared_ptr<TLSContext> ctx_;
  std::mutex readMu_;      // one reader at a time
  std::mutex writeMu_;     // one writer at a time
  mutable std::mutex mu_;  // guards everything below but inBuf_
  std::condition_variable sent_;
  SSL* ssl_;
  BIO* net_;  // our end of the BIO pair
  std::deque<Bytes> queue_;
  bool sending_ = false;    // a thread is writing a batch to |raw_|
  int writersWaiting_ = 0;  // writers waiting for that batch to finish before sending theirs
  bool handshakeDone_ = false;
  std::optional<Error> readErr_;   // sticky: the read side is over
  std::optional<Error> writeErr_;  // sticky: the record stream is broken
  std::atomic<bool> closed_{false};
  // The reader's receive buffer, used by the thread holding readMu_ (or the handshake). Left
  // uninitialised, so that an idle connection keeps only the pages a read has used resident.
  std::unique_ptr<std::uint8_t[]> inBuf_;
};

void TLSConn::collectLocked() {
  for (;;) {
    size_t pending = BIO_ctrl_pending(net_);
    if (pending == 0) return;
    if (queue_.empty() || queue_.back().size() >= kBioPairSize) queue_.emplace_back();
    Bytes& back = queue_.back();
    size_t old = back.size();
    back.resize(old + pending);
    int n = BIO_read(net_, back.data() + old, static_cast<int>(pending));
    back.resize(old + static_cast<size_t>(std::max(n, 0)));
    if (n <= 0) return;
  }
}

Status TLSConn::flush(std::unique_lock<std::mutex>& lock, bool reader) {
  while (!queue_.empty()) {
    if (writeErr_) return *writeErr_;
    if (reader && (sending_ || writersWaiting_ > 0)) {
      // The thread sending, or the writer about to, takes our bytes too. A reader
      // never waits for a send (that deadlocks when both ends send and neither
      // reads), and never carries a writer's bulk data.
      return {};
    }
    if (sending_) {
      ++writersWaiting_;
      sent_.wait(lock);
      --writersWaiting_;
      continue;
    }
    sending_ = true;
    std::deque<Bytes> batch;
    batch.swap(queue_);
    lock.unlock();
    Status s;
    for (const auto& b : batch) {
      s = raw_->write(b);
      if (!s) break;
    }
    lock.lock();
    sending_ = false;
    if (!s && !writeErr_) writeErr_ = s.error();
    sent_.notify_all();
  }
  if (writeErr_) return *writeErr_;
  return {};
}

Status TLSConn::receive(std::unique_lock<std::mutex>& lock) {
  size_t room = std::min(BIO_ctrl_get_write_guarantee(net_), kBioPairSize);
  if (room == 0) return Error("tls: receive buffer full", ErrorKind::protocol);
  lock.unlock();
  auto got = raw_->read(std::span(inBuf_.get(), room));
  lock.lock();
  if (!got) return std::move(got).error();
  int n = BIO_write(net_, inBuf_.get(), static_cast<int>(*got));
  if (n != static_cast<int>(*got)) return Error("tls: receive buffer overrun", ErrorKind::protocol);
  return {};
}

Status TLSConn::handshake(TimePoint deadline) {
  raw_->setDeadline(deadline);
  std::unique_lock lock(mu_);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    std::string reason;
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
      reason = takeOpenSSLError("handshake failed");
      if (SSL_get_verify_result(ssl_) != X509_V_OK) {
        reason += fmt::format(": {}", X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
      }
    }
    collectLocked();
    // Alerts are sent too, so that the peer learns why.
    auto sent = flush(lock, false);
    if (!reason.empty()) return Error("tls handshake: " + reason, ErrorKind::protocol);
    if (!sent) return Error::wrap("tls handshake", sent.error());
    if (r == 1) break;
    if (auto s = receive(lock); !s) return Error::wrap("tls handshake", s.error());
  }
  handshakeDone_ = true;
  lock.unlock();
  raw_->setDeadline(kNoDeadline);
  return {};
}

Result<size_t> TLSConn::read(std::span<std::uint8_t> buf) {
  std::lock_guard readLock(readMu_);
  std::unique_lock lock(mu_);
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return closedError();
    if (readErr_) return *readErr_;
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    std::string reason;
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) {
      reason = takeOpenSSLError("read failed");
    }
    // A key update, an alert or a ticket the read produced goes out in order. A
    // failed send is the writers' error (writeErr_); what was received stays readable.
    collectLocked();
    (void)flush(lock, true);
    if (r == 1) return n;
    if (err == SSL_ERROR_ZERO_RETURN) {
      readErr_ = Error("EOF", ErrorKind::endOfInput);
      continue;
    }
    if (err != SSL_ERROR_WANT_READ) {
      readErr_ = Error("tls: " + reason, ErrorKind::protocol);
      continue;
    }
    auto s = receive(lock);
    if (s) continue;
    if (closed_.load()) return closedError();
    if (s.error().kind() == ErrorKind::endOfInput) {
      // The stream ended without close_notify: at a record boundary that is a
      // plain end of stream (devices close this way), inside a record it is not.
      bool partial = SSL_has_pending(ssl_) == 1 || BIO_ctrl_wpending(net_) > 0;
      readErr_ = partial ? Error("unexpected EOF", ErrorKind::unexpectedEndOfInput)
                         : Error("EOF", ErrorKind::endOfInput);
      continue;
    }
    // A passed deadline leaves the record stream intact: the next read may go on.
    if (s.error().kind() != ErrorKind::timeout) readErr_ = s.error();
    return s.error();
  }
}

Status TLSConn::write(std::span<const std::uint8_t> data) {
  std::lock_guard writeLock(writeMu_);
  std::unique_lock lock(mu_);
  size_t off = 0;
  while (off < data.size()) {
    if (closed_.load()) return closedError();
    if (writeErr_) return *writeErr_;
    ERR_clear_error();
    size_t chunk = std::min(kMaxPlainPerWrite, data.size() - off);
    size_t n = 0;
    int r = SSL_write_ex(ssl_, data.data() + off, chunk, &n);
    if (r != 1) {
      int err = SSL_get_error(ssl_, r);
      writeErr_ = errorf(ErrorKind::protocol, "tls: write: {}",
                         takeOpenSSLError(fmt::format("SSL_write_ex error {}", err)));
    }
    collectLocked();
    off += n;
    size_t queued = 0;
    for (const auto& b : queue_) queued += b.size();
    if (writeErr_ || off == data.size() || queued >= kSendBatch) {
      if (auto s = flush(lock, false); !s) return closed_.load() ? closedError() : s.error();
    }
  }
  if (writeErr_) return *writeErr_;
  return {};
}

Status TLSConn::keyUpdate(bool requestPeer) {
  std::lock_guard writeLock(writeMu_);
  std::unique_lock lock(mu_);
  if (closed_.load()) return closedError();
  if (writeErr_) return *writeErr_;
  ERR_clear_error();
  if (SSL_key_update(ssl_, requestPeer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1 ||
      SSL_do_handshake(ssl_) != 1) {
    auto e = errorf(ErrorKind::protocol, "tls: key update: {}", takeOpenSSLError("failed"));
    collectLocked();
    return e;
  }
  collectLocked();
  return flush(lock, false);
}

void TLSConn::close() {
  if (closed_.exchange(true)) return;
  // close_notify is sent only when no write is under way: a close() during a
  // write is there to break it, and must not wait for it.
  std::unique_lock writeLock(writeMu_, std::try_to_lock);
  if (writeLock.owns_lock()) {
    std::unique_lock lock(mu_);
    if (handshakeDone_ && !sending_ && !writeErr_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
      collectLocked();
      std::deque<Bytes> batch;
      batch.swap(queue_);
      sending_ = true;
      lock.unlock();
      raw_->setWriteDeadline(after(kCloseNotifyLimit));
      for (const auto& b : batch) {
        if (!raw_->write(b)) break;
      }
      lock.lock();
      sending_ = false;
      writeErr_ = closedError();
    }
  }
  raw_->close();
  std::lock_guard lock(mu_);
  sent_.notify_all();
}

TLSConn* asTLS(Conn& conn) { return dynamic_cast<TLSConn*>(&conn); }
const TLSConn* asTLS(const Conn& conn) { return dynamic_cast<const TLSConn*>(&conn); }

Result<ConnPtr> startTLS(ConnPtr raw, const std::shared_ptr<TLSContext>& ctx, TimePoint deadline,
                         bool server) {
  if (!raw) return Error("tls handshake: no connection", ErrorKind::invalidArgument);
  if (!ctx || ctx->isServer() != server) {
    raw->close();
    return Error(fmt::format("tls handshake: not a {} context", server ? "server" : "client"),
                 ErrorKind::invalidArgument);
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx->get());
  BIO* inner = nullptr;
  BIO* net = nullptr;
  if (!ssl || BIO_new_bio_pair(&inner, kBioPairSize, &net, kBioPairSize) != 1) {
    auto e = Error("tls handshake: " + takeOpenSSLError("out of memory"), ErrorKind::io);
    SSL_free(ssl);
    raw->close();
    return e;
  }
  SSL_set_bio(ssl, inner, inner);
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    const std::string& name = ctx->serverName();
    if (!name.empty()) {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      if (SSL_CTX_get_verify_mode(ctx->get()) & SSL_VERIFY_PEER) SSL_set1_host(ssl, name.c_str());
    }
  }
  auto conn = std::make_unique<TLSConn>(std::move(raw), ctx, ssl, net);
  if (auto s = conn->handshake(deadline); !s) return s.error();  // the destructor closes |raw|
  return ConnPtr(std::move(conn));
}

}  // namespace

std::string takeOpenSSLError(std::string_view fallback) {
  unsigned long first = ERR_get_error();
  std::string text;
  if (first != 0) {
    const char* reason = ERR_reason_error_string(first);
    if (reason) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(first, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

Result<std::shared_ptr<TLSContext>> tlsServerContext(const TLSServerOptions& options) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Error("tls server context: " + takeOpenSSLError("SSL_CTX_new failed"), ErrorKind::io);
  if (options.securityLevel >= 0) SSL_CTX_set_security_level(ctx.get(), options.securityLevel);
  if (auto s = setVersions(ctx.get(), options.minVersion, options.maxVersion); !s) return s.error();
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  if (auto s = useCertificateAndKey(ctx.get(), options.certPem, options.keyPem, "certificate", "key"); !s) {
    return s.error();
  }
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);
  if (!options.clientRootPem.empty()) {
    auto roots = parseCertificates(options.clientRootPem);
    if (!roots) return Error::wrap("client root", roots.error());
    SSL_CTX_set_cert_store(ctx.get(), rootStore(options.clientRootPem));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return std::make_shared<TLSContext>(std::move(ctx), true);
}

Result<std::shared_ptr<TLSContext>> tlsServerContextFromPEM(std::string_view certPem,
                                                            std::string_view keyPem) {
  TLSServerOptions o;
  o.certPem = certPem;
  o.keyPem = keyPem;
  return tlsServerContext(o);
}

Result<std::shared_ptr<TLSContext>> tlsServerContextFromFiles(std::string_view certPath,
                                                              std::string_view keyPath) {
  auto cert = readTextFile("certificate", certPath);
  if (!cert) return cert.error();
  auto key = readTextFile("key", keyPath);
  if (!key) return key.error();
  TLSServerOptions o;
  o.certPem = std::move(*cert);
  o.keyPem = std::move(*key);
  // Name the files in the errors rather than the PEM texts.
  auto certs = parseCertificates(o.certPem);
  if (!certs) return Error::wrap(fmt::format("certificate file {}", certPath), certs.error());
  auto pkey = parseKey(o.keyPem);
  if (!pkey) return Error::wrap(fmt::format("key file {}", keyPath), pkey.error());
  auto ctx = tlsServerContext(o);
  if (!ctx) return Error::wrap(fmt::format("certificate {} and key {}", certPath, keyPath), ctx.error());
  return ctx;
}

Result<std::shared_ptr<TLSContext>> tlsClientContext(const TLSClientOptions& options) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Error("tls client context: " + takeOpenSSLError("SSL_CTX_new failed"), ErrorKind::io);
  // Devices present SHA-1 signed certificates and 1024-bit keys.
  SSL_CTX_set_security_level(ctx.get(), 0);
  if (auto s = setVersions(ctx.get(), options.minVersion, options.maxVersion); !s) return s.error();
  // Renegotiation is refused, and servers that do not announce secure
  // renegotiation (older devices) are still accepted.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_LEGACY_SERVER_CONNECT);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (!options.certPem.empty() || !options.keyPem.empty()) {
    if (options.certPem.empty()) return Error("client certificate: missing", ErrorKind::invalidArgument);
    if (options.keyPem.empty()) return Error("client key: missing", ErrorKind::invalidArgument);
    auto s =
        useCertificateAndKey(ctx.get(), options.certPem, options.keyPem, "client certificate", "client key");
    if (!s) return s.error();
  }
  if (!options.rootPem.empty() || options.verifyServer) {
    X509_STORE* store = rootStore(options.rootPem);
    if (!store) return Error("tls client context: X509_STORE_new failed", ErrorKind::io);
    SSL_CTX_set_cert_store(ctx.get(), store);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return std::make_shared<TLSContext>(std::move(ctx), false, options.serverName);
}

Result<ConnPtr> tlsClient(ConnPtr raw, std::shared_ptr<TLSContext> ctx, TimePoint handshakeDeadline) {
  return startTLS(std::move(raw), ctx, handshakeDeadline, false);
}

Result<ConnPtr> tlsServer(ConnPtr raw, std::shared_ptr<TLSContext> ctx, TimePoint handshakeDeadline) {
  return startTLS(std::move(raw), ctx, handshakeDeadline, true);
}

std::string tlsVersionName(const Conn& conn) {
  const TLSConn* t = asTLS(conn);
  return t ? t->version() : std::string();
}

std::string tlsAlpnProtocol(const Conn& conn) {
  const TLSConn* t = asTLS(conn);
  return t ? t->alpn() : std::string();
}

Status tlsKeyUpdate(Conn& conn, bool requestPeer) {
  TLSConn* t = asTLS(conn);
  if (!t) return Error("tls: key update: not a TLS connection", ErrorKind::invalidArgument);
  return t->keyUpdate(requestPeer);
}

}  // namespace corvane::net
