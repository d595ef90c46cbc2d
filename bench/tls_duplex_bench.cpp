// Throughput of a connection carrying data both ways at once over loopback TCP:
// TLS (one reading and one writing thread per side) against plain TCP.
// bytes_per_second is per direction.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "net/socket.hpp"
#include "net/test_certs.hpp"
#include "net/tls.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;

// Each iteration moves 64 MiB (64u << 20 = 67,108,864 bytes) in each direction.
constexpr size_t kBytesPerDirection = 64u << 20;
// Size of every write and of the read buffer; 64 MiB divides evenly into 1024 writes of 64 KiB.
constexpr size_t kWriteSize = 64 * 1024;

// Any setup or transfer error ends the whole process, so no benchmark ever reports figures from a
// broken connection.
[[noreturn]] void fail(const Error& e) {
  std::fprintf(stderr, "tls_duplex_bench: %s\n", e.message().c_str());
  std::exit(1);
}

struct Pair {
  ConnPtr a;
  ConnPtr b;
};

// Port 0 lets the system pick a free port. The accept runs on another thread while this one dials,
// and the lambda's reference to l stays valid because get() is called before l goes out of scope.
Pair tcpPair() {
  auto l = listenTCP("127.0.0.1", 0);
  if (!l) fail(l.error());
  auto accepting = std::async(std::launch::async, [&] { return (*l)->accept(); });
  auto a = dialTCP("127.0.0.1", (*l)->port(), 5s);
  if (!a) fail(a.error());
  auto b = accepting.get();
  if (!b) fail(b.error());
  return {std::move(*a), std::move(*b)};
}

// The localhost certificate is made once per process and serves as both the server identity and
// the client's only root. Setting minVersion and maxVersion to the same value pins the handshake
// to that one TLS version.
Pair tlsPair(int version) {
  static const auto cert = corvane::testing::makeLocalhostCert();
  auto sctx = tlsServerContextFromPEM(cert.certPem, cert.keyPem);
  if (!sctx) fail(sctx.error());
  TLSClientOptions co;
  co.rootPem = cert.certPem;
  co.minVersion = co.maxVersion = version;
  auto cctx = tlsClientContext(co);
  if (!cctx) fail(cctx.error());
  Pair raw = tcpPair();
  // The server handshake must run concurrently with the client's, since each side waits on the
  // other's messages; both give up after 5 seconds.
  auto serving =
      std::async(std::launch::async, [&] { return tlsServer(std::move(raw.b), *sctx, after(5s)); });
  auto a = tlsClient(std::move(raw.a), *cctx, after(5s));
  if (!a) fail(a.error());
  auto b = serving.get();
  if (!b) fail(b.error());
  return {std::move(*a), std::move(*b)};
}

// Writes whole kWriteSize chunks until off reaches total, stopping at the first failed write.
Status send(Conn& c, size_t total) {
  std::vector<std::uint8_t> buf(kWriteSize, 0x5a);
  for (size_t off = 0; off < total; off += buf.size()) {
    if (auto s = c.write(buf); !s) return s;
  }
  return {};
}

// Reads may return fewer bytes than the buffer holds, so the loop counts bytes until total is
// reached.
Status receive(Conn& c, size_t total) {
  std::vector<std::uint8_t> buf(kWriteSize);
  for (size_t got = 0; got < total;) {
    auto n = c.read(buf);
    if (!n) return n.error();
    got += *n;
  }
  return {};
}

// Moves kBytesPerDirection each way at once: a writer and a reader on each side.
void duplex(benchmark::State& state, Pair& p) {
  // Three helper threads plus the calling thread run a writer and a reader on each end. All four
  // are joined before the next iteration, so no bytes of one iteration are left for the next.
  for (auto _ : state) {
    auto aw = std::async(std::launch::async, [&] { return send(*p.a, kBytesPerDirection); });
    auto bw = std::async(std::launch::async, [&] { return send(*p.b, kBytesPerDirection); });
    auto br = std::async(std::launch::async, [&] { return receive(*p.b, kBytesPerDirection); });
    if (auto s = receive(*p.a, kBytesPerDirection); !s) fail(s.error());
    for (auto* f : {&aw, &bw, &br}) {
      auto s = f->get();
      if (!s) fail(s.error());
    }
  }
  // Only one direction's bytes are counted, which makes bytes_per_second a per-direction figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerDirection));
}

void BM_PlainTCPDuplex(benchmark::State& state) {
  // The pair is set up once, outside the timed loop, and reused by every iteration.
  Pair p = tcpPair();
  duplex(state, p);
}
BENCHMARK(BM_PlainTCPDuplex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_TLS13Duplex(benchmark::State& state) {
  Pair p = tlsPair(TLS1_3_VERSION);
  duplex(state, p);
}
BENCHMARK(BM_TLS13Duplex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_TLS12Duplex(benchmark::State& state) {
  Pair p = tlsPair(TLS1_2_VERSION);
  duplex(state, p);
}
BENCHMARK(BM_TLS12Duplex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One direction only, for comparison with the duplex figures.
void BM_TLS13OneWay(benchmark::State& state) {
  Pair p = tlsPair(TLS1_3_VERSION);
  // A single writer on a and reader on b, with no traffic the other way.
  for (auto _ : state) {
    auto w = std::async(std::launch::async, [&] { return send(*p.a, kBytesPerDirection); });
    if (auto s = receive(*p.b, kBytesPerDirection); !s) fail(s.error());
    if (auto s = w.get(); !s) fail(s.error());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerDirection));
}
BENCHMARK(BM_TLS13OneWay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace corvane::net

BENCHMARK_MAIN();
