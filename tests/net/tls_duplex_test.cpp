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
T await(std::future<T>& f) {
  if (f.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "a transfer thread did not finish";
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

TEST(TLSDuplex, ReaderAnsweringAKeyUpdateDoesNotWaitForABlockedWriter) {
  auto cert = corvane::testing::makeLocalhostCert();
  auto sctx = tlsServerContextFromPEM(cert.certPem, cert.keyPem);
  ASSERT_TRUE(sctx) << sctx.error().message();
  auto cctx = tlsClientContext({});
  ASSERT_TRUE(cctx) << cctx.error().message();
  auto [a, b] = socketPair();
  auto serving =
      std::async(std::launch::async, [&, &b = b] { return tlsServer(std::move(b), *sctx, after(5s)); });
  auto client = tlsClient(std::move(a), *cctx, after(5s));
  auto server = await(serving);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(server) << server.error().message();
  Conn& c = **client;
  Conn& s = **server;

  // The client's writer blocks: the server reads nothing yet.
  constexpr size_t kBlocked = 8u << 20;
  auto writing = std::async(std::launch::async, [&] { return writePattern(c, 3, kBlocked); });
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(writing.wait_for(0s), std::future_status::timeout) << "the writer should be blocked";

  // The client's reader must answer the key update, find the send busy, and go on reading.
  ASSERT_TRUE(tlsKeyUpdate(s, true));
  ASSERT_TRUE(s.write("after update"));
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t buf[12];
    auto st = readFull(c, buf);
    return st ? std::string(buf, buf + 12) : "error: " + st.error().message();
  });
  EXPECT_EQ(await(reading), "after update");

  // Once the server reads, the writer finishes and its stream (with the answer inside) is intact.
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

}  // namespace
}  // namespace corvane::net
