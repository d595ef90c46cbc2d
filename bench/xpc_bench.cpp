// XPC encode and decode throughput: a handshake-sized message and a 1 MiB message.
#include <benchmark/benchmark.h>

#include "rsd/xpc.hpp"

namespace {

using namespace corvane;
using namespace corvane::rsd;

// Builds 40 service entries with ports 50000 to 50039, stored as strings, each marked with a
// nested boolean property.
Dict handshakeBody() {
  Dict services;
  for (int i = 0; i < 40; ++i) {
    services[fmt::format("com.apple.service.number{}", i)] =
        Value(Dict{{"Port", Value(std::to_string(50000 + i))},
                   {"Properties", Value(Dict{{"UsesRemoteXPC", Value(true)}})}});
  }
  return Dict{{"MessageType", Value("Handshake")},
              {"MessagingProtocolVersion", Value(std::uint64_t{5})},
              {"Properties", Value(Dict{{"UniqueDeviceID", Value("00008110-000A1B2C3D4E5F60")},
                                        {"ProductVersion", Value("17.4")}})},
              {"Services", Value(std::move(services))}};
}

// A 1 MiB byte blob (1 << 20 = 1,048,576 bytes of 0x5a) plus one small integer, so the payload
// copy dominates the cost.
Dict bigBody() { return Dict{{"blob", Value(Bytes(1 << 20, 0x5a))}, {"n", Value(std::int64_t{1})}}; }

void encodeBench(benchmark::State& state, const Dict& body) {
  // Sums the actual encoded sizes, so the throughput counts encoded output rather than the size of
  // the body.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto enc = xpcEncode(0x1, &body, 0);
    bytes += enc->size();
    benchmark::DoNotOptimize(enc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void decodeBench(benchmark::State& state, const Dict& body) {
  // Encoding happens once, before timing, so only decoding is measured.
  auto enc = *xpcEncode(0x1, &body, 0);
  for (auto _ : state) {
    // A fresh reader each iteration starts again at the first byte of the same encoding.
    SpanReader r(enc);
    auto m = xpcDecode(r);
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  // Every iteration decodes the same buffer, so the total is iterations times its size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * enc.size()));
}

// The body is built outside the timed loop, so its construction is not measured.
void BM_XpcEncodeHandshake(benchmark::State& s) { encodeBench(s, handshakeBody()); }
void BM_XpcDecodeHandshake(benchmark::State& s) { decodeBench(s, handshakeBody()); }
void BM_XpcEncode1MiB(benchmark::State& s) { encodeBench(s, bigBody()); }
void BM_XpcDecode1MiB(benchmark::State& s) { decodeBench(s, bigBody()); }

BENCHMARK(BM_XpcEncodeHandshake);
BENCHMARK(BM_XpcDecodeHandshake);
BENCHMARK(BM_XpcEncode1MiB);
BENCHMARK(BM_XpcDecode1MiB);

}  // namespace

BENCHMARK_MAIN();
