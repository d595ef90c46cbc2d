// Full-duplex TLS: one reading and one writing thread per side at once, while
// key updates are forced, so that reads must answer key updates in the middle of writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "net/test_certs.hpp"
#include "net/tls.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBytesPerDirection = 8u << 20;

// The byte at |offset| of the stream numbered |seed|.
std::uint8_t patternByte(std::uint64_t seed, std::uint64_t offset) {
  std::uint64_t x = offset * 0x9E3779B97F4A7C15ull + seed;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x ^ (x >> 17));
}

Status writePattern(Conn& c, std::uint64_t seed, size_t total) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::uniform_int_distribution<size_t> size(1, 100 * 1024);  // across the 16 KiB record limit
  std::vector<std::uint8_t> buf(100 * 1024);
  size_t off = 0;
  while (off < total) {
    size_t n = std::min(size(rng), total - off);
    for (size_t i = 0; i < n; ++i) buf[i] = patternByte(seed, off + i);
    if (auto s = c.write(std::span(buf.data(), n)); !s) return s;
    off += n;
  }
  return {};
}

// Reads |total| bytes and returns the offset of the first wrong one, or |total|.
Result<size_t> readPattern(Conn& c, std::uint64_t seed, size_t total) {
  std::vector<std::uint8_t> buf(64 * 1024);
  size_t off = 0;
  size_t firstWrong = total;
  while (off < total) {
    auto n = c.read(std::span(buf.data(), std::min(buf.size(), total - off)));
    if (!n) return n.error();
    for (size_t i = 0; i < *n && firstWrong == total; ++i) {
      if (buf[i] != patternByte(seed, off + i)) firstWrong = off + i;
    }
    off += *n;
  }
  return firstWrong;
}

template <typename T>
T await(std::future<T>& f, std::chrono::seconds limit = 120s) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "a thread did not finish within " << limit.count() << " s";
    std::abort();  // it cannot be joined
  }
  return f.get();
}

TEST(TLSDuplex, BothDirectionsAtOnceWhileKeysAreUpdated) {
  auto cert = corvane::testing::makeLocalhostCert();
  auto sctx = tlsServerContextFromPEM(cert.certPem, cert.keyPem);
  ASSERT_TRUE(sctx) << sctx.error().message();
  TLSClientOptions co;
  co.rootPem = cert.certPem;
  co.minVersion = TLS1_3_VERSION;
  auto cctx = tlsClientContext(co);
  ASSERT_TRUE(cctx) << cctx.error().message();
  auto l = listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().message();
  auto serving = std::async(std::launch::async, [&]() -> Result<ConnPtr> {
    auto raw = (*l)->accept();
    if (!raw) return raw.error();
    return tlsServer(std::move(*raw), *sctx, after(5s));
  });
  auto raw = dialTCP("127.0.0.1", (*l)->port(), 5s);
  ASSERT_TRUE(raw) << raw.error().message();
  auto client = tlsClient(std::move(*raw), *cctx, after(5s));
  auto server = await(serving);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(server) << server.error().message();
  Conn& c = **client;
  Conn& s = **server;
  ASSERT_EQ(tlsVersionName(c), "TLSv1.3");

  std::atomic<bool> done{false};
  auto updater = [&done](Conn& conn, bool requestPeer) {
    int n = 0;
    while (!done.load()) {
      if (auto st = tlsKeyUpdate(conn, requestPeer); !st) return Result<int>(st.error());
      ++n;
      std::this_thread::sleep_for(200us);
    }
    return Result<int>(n);
  };
  auto clientWrites = std::async(std::launch::async, [&] { return writePattern(c, 1, kBytesPerDirection); });
  auto serverWrites = std::async(std::launch::async, [&] { return writePattern(s, 2, kBytesPerDirection); });
  auto clientReads = std::async(std::launch::async, [&] { return readPattern(c, 2, kBytesPerDirection); });
  auto serverReads = std::async(std::launch::async, [&] { return readPattern(s, 1, kBytesPerDirection); });
  // The client asks the server to update too, so the server's reader must answer
  // while its writer is busy; the server also updates its own keys on its own.
  auto clientUpdates = std::async(std::launch::async, [&] { return updater(c, true); });
  auto serverUpdates = std::async(std::launch::async, [&] { return updater(s, false); });

  auto cw = await(clientWrites);
  auto sw = await(serverWrites);
  auto cr = await(clientReads);
  auto sr = await(serverReads);
  done = true;
  auto cu = await(clientUpdates);
  auto su = await(serverUpdates);

  ASSERT_TRUE(cw) << cw.error().message();
  ASSERT_TRUE(sw) << sw.error().message();
  ASSERT_TRUE(cr) << cr.error().message();
  ASSERT_TRUE(sr) << sr.error().message();
  EXPECT_EQ(*cr, kBytesPerDirection) << "server->client stream differs at this offset";
  EXPECT_EQ(*sr, kBytesPerDirection) << "client->server stream differs at this offset";
  ASSERT_TRUE(cu) << cu.error().message();
  ASSERT_TRUE(su) << su.error().message();
  EXPECT_GE(*cu, 5) << "too few key updates happened during the transfer to prove anything";
  EXPECT_GE(*su, 5);

  // Both ends still work, and a close is seen as the end of the stream.
  ASSERT_TRUE(c.write("end"));
  std::uint8_t b[3];
  ASSERT_TRUE(readFull(s, b));
  c.close();
  auto r = s.read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::endOfInput);
}

// A Conn that flips one byte of the ciphertext in its next write once armed.
class CorruptingConn final : public Conn {
 public:
  explicit CorruptingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  void corruptNextWrite() { armed_ = true; }
  Result<size_t> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  using Conn::write;
  Status write(std::span<const std::uint8_t> data) override {
    if (!armed_.exchange(false) || data.size() <= 10) return inner_->write(data);
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    copy[10] ^= 0xff;  // inside the encrypted payload, past the 5-byte record header
    return inner_->write(copy);
  }
  void close() override { inner_->close(); }
  void setReadDeadline(TimePoint t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { inner_->setWriteDeadline(t); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  ConnPtr inner_;
  std::atomic<bool> armed_{false};
};

// A TLS 1.3 pair over a socket pair; the server's raw side is a CorruptingConn.
struct LocalPair {
  ConnPtr client;
  ConnPtr server;
  CorruptingConn* serverRaw = nullptr;
};

LocalPair localPair() {
  static const auto cert = corvane::testing::makeLocalhostCert();
  LocalPair p;
  auto sctx = tlsServerContextFromPEM(cert.certPem, cert.keyPem);
  auto cctx = tlsClientContext({});
  if (!sctx || !cctx) {
    ADD_FAILURE() << "contexts: " << (!sctx ? sctx.error().message() : cctx.error().message());
    return p;
  }
  auto [a, b] = socketPair();
  auto raw = std::make_unique<CorruptingConn>(std::move(b));
  p.serverRaw = raw.get();
  auto serving = std::async(std::launch::async, [&] { return tlsServer(std::move(raw), *sctx, after(5s)); });
  auto client = tlsClient(std::move(a), *cctx, after(5s));
  auto server = await(serving);
  if (!client || !server) {
    ADD_FAILURE() << "handshake: " << (!client ? client.error().message() : server.error().message());
    return p;
  }
  p.client = std::move(*client);
  p.server = std::move(*server);
  return p;
}

// Starts a large write on |c| that blocks because the peer reads nothing.
std::future<Status> blockedWrite(Conn& c, std::uint64_t seed, size_t total) {
  auto writing = std::async(std::launch::async, [&c, seed, total] { return writePattern(c, seed, total); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout) << "the writer should be blocked";
  return writing;
}

TEST(TLSDuplex, ReaderGoesOnWhileTheWriterIsBlockedAndKeyUpdatesStayInOrder) {
  LocalPair p = localPair();
  ASSERT_TRUE(p.client && p.server);
  Conn& c = *p.client;
  Conn& s = *p.server;
  constexpr size_t kBlocked = 8u << 20;
  auto writing = blockedWrite(c, 3, kBlocked);

  // The server asks for a key update; the client's answer goes out with its
  // writer's next record, behind the ciphertext already queued.
  ASSERT_TRUE(tlsKeyUpdate(s, true));
  ASSERT_TRUE(s.write("after update"));
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t buf[12];
    auto st = readFull(c, buf);
    return st ? std::string(buf, buf + 12) : "error: " + st.error().message();
  });
  EXPECT_EQ(await(reading), "after update");

  auto got = readPattern(s, 3, kBlocked);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kBlocked);
  auto w = await(writing);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(s.write("new keys"));
  std::uint8_t buf[8];
  ASSERT_TRUE(readFull(c, buf));
  EXPECT_EQ(std::string(buf, buf + 8), "new keys");
}

TEST(TLSDuplex, ReaderThatMustSendAnAlertDoesNotWaitForABlockedWriter) {
  LocalPair p = localPair();
  ASSERT_TRUE(p.client && p.server);
  Conn& c = *p.client;
  auto writing = blockedWrite(c, 4, 8u << 20);

  // A damaged record: the client's read fails and queues a fatal alert while its
  // writer holds the send. The read must return at once rather than wait for it.
  p.serverRaw->corruptNextWrite();
  ASSERT_TRUE(p.server->write("damaged"));
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t buf[16];
    return c.read(buf);
  });
  auto r = await(reading, 5s);  // a read that waits for the blocked writer never returns
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::protocol);
  EXPECT_EQ(r.error().message(), "tls: decryption failed or bad record mac");

  c.close();  // breaks the blocked write
  auto w = await(writing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::closed) << w.error().message();
}

}  // namespace
}  // namespace corvane::net
