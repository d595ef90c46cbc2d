// Property-list throughput on an installation_proxy Browse reply of 300 apps,
// the largest message a device sends us in normal use, in both formats; and
// the JSON form of the same apps as "/apps" writes their raw entries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "core/json.hpp"
#include "core/plist.hpp"

namespace corvane {
namespace {

// Number of app entries in the Browse reply.
constexpr int kApps = 300;

// Builds one synthetic app dictionary in which every value is derived from |i|, so the entries
// differ. For example, i=20 gives the identifier com.example.vendor3.app20, because 20 % 17 = 3.
Value appEntry(int i) {
  const std::string id = fmt::format("com.example.vendor{}.app{}", i % 17, i);
  const std::string name = fmt::format("Example App {}", i);
  // A UUID-shaped string built from i. For i=1 the fields are 00001007, 0003, 4001, 8007 and
  // 0009A0000083, since 0x9A0000000 + 131 = 0x9A0000083.
  const std::string uuid =
      fmt::format("{:08X}-{:04X}-4{:03X}-8{:03X}-{:012X}", 0x1000 * i + 7, i * 3 % 0x10000, i % 0x1000,
                  (i * 7) % 0x1000, 0x9A0000000ull + i * 131);
  // Nested arrays and dictionaries in each entry, as a real Browse reply has. get-task-allow is
  // true for every fifth app (i % 5 == 0).
  Dict entitlements{
      {"application-identifier", "ABCDE12345." + id},
      {"com.apple.developer.team-identifier", "ABCDE12345"},
      {"get-task-allow", Value(i % 5 == 0)},
      {"keychain-access-groups", Value(Array{Value("ABCDE12345." + id), Value("ABCDE12345.shared")})},
      {"aps-environment", "production"},
      {"com.apple.security.application-groups", Value(Array{Value("group." + id)})},
  };
  Dict urlType{{"CFBundleURLName", id + ".url"},
               {"CFBundleURLSchemes", Value(Array{Value(fmt::format("exapp{}", i)), Value("fb123456789")})}};
  // Mixes strings, booleans, unsigned integers, a date and a 20-byte data value, so both encoders
  // and both decoders handle each of these kinds on every entry.
  Dict app{
      {"CFBundleIdentifier", id},
      {"CFBundleName", name},
      {"CFBundleDisplayName", name},
      {"CFBundleExecutable", fmt::format("ExampleApp{}", i)},
      {"CFBundleShortVersionString", fmt::format("{}.{}.{}", 1 + i % 9, i % 20, i % 3)},
      {"CFBundleVersion", fmt::format("{}", 1000 + i)},
      {"CFBundlePackageType", "APPL"},
      {"ApplicationType", i % 10 == 0 ? "System" : "User"},
      {"Path", "/private/var/containers/Bundle/Application/" + uuid + "/ExampleApp.app"},
      {"Container", "/private/var/mobile/Containers/Data/Application/" + uuid},
      {"SignerIdentity", "Apple iPhone OS Application Signing"},
      {"MinimumOSVersion", "15.0"},
      {"DTPlatformVersion", "17.2"},
      {"Entitlements", Value(entitlements)},
      {"UIDeviceFamily", Value(Array{Value(1u), Value(2u)})},
      {"UIRequiredDeviceCapabilities", Value(Array{Value("arm64")})},
      {"CFBundleURLTypes", Value(Array{Value(urlType)})},
      {"IsAppClip", false},
      {"IsDemotedApp", false},
      {"SequenceNumber", Value(static_cast<std::uint64_t>(4000 + i))},
      {"StaticDiskUsage", Value(static_cast<std::uint64_t>(52428800 + 4096 * i))},
      {"ApplicationDSID", Value(static_cast<std::uint64_t>(16500000000ull + i))},
      {"InstallDate", Value(Date{725857445.0 + 3600.0 * i})},
      {"CodeInfoIdentifier", Value(Bytes(20, static_cast<std::uint8_t>(i)))},
  };
  // Every tenth app (i % 10 == 0) is marked "System", and the rest are "User".
  return Value(app);
}

const Value& browseReply() {
  // Built once on first use and shared by all the benchmarks, so building the 300 entries is never
  // inside a timed loop.
  static const Value reply = [] {
    Array apps;
    for (int i = 0; i < kApps; ++i) apps.push_back(appEntry(i));
    // The reply carries all 300 apps in one CurrentList, with Status "Complete".
    return Value(Dict{{"CurrentAmount", Value(static_cast<std::uint64_t>(kApps))},
                      {"CurrentIndex", Value(0u)},
                      {"CurrentList", Value(std::move(apps))},
                      {"Status", "Complete"}});
  }();
  return reply;
}

const Bytes& binaryReply() {
  // Encoded once. A failed encoding aborts, because the binary decode benchmark would have nothing
  // to read.
  static const Bytes bytes = [] {
    auto b = encodePlistBinary(browseReply());
    if (!b) std::abort();
    return *b;
  }();
  return bytes;
}

const std::string& xmlReply() {
  // Same as the binary form: encoded once, and aborts on failure.
  static const std::string text = [] {
    auto x = encodePlistXML(browseReply());
    if (!x) std::abort();
    return *x;
  }();
  return text;
}

void BM_DecodeBrowseBinary(benchmark::State& state) {
  const Bytes& data = binaryReply();
  for (auto _ : state) {
    auto v = decodePlist(data);
    // A decode error skips the benchmark with its message, so no bogus timing is reported.
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  // Reports the encoded size beside the time, so the binary and XML sizes can be compared
  // directly.
  state.counters["bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_DecodeBrowseBinary)->Unit(benchmark::kMillisecond);

void BM_DecodeBrowseXML(benchmark::State& state) {
  const std::string& text = xmlReply();
  for (auto _ : state) {
    auto v = decodePlist(std::string_view(text));
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeBrowseXML)->Unit(benchmark::kMillisecond);

void BM_EncodeBrowseBinary(benchmark::State& state) {
  const Value& reply = browseReply();
  // Keeps the length of the last encoding. The input never changes, so every iteration produces
  // the same size, and bytes processed is iterations times that size.
  size_t size = 0;
  for (auto _ : state) {
    auto b = encodePlistBinary(reply);
    size = b->size();
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeBrowseBinary)->Unit(benchmark::kMillisecond);

void BM_EncodeBrowseXML(benchmark::State& state) {
  const Value& reply = browseReply();
  size_t size = 0;
  for (auto _ : state) {
    auto x = encodePlistXML(reply);
    size = x->size();
    benchmark::DoNotOptimize(x);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeBrowseXML)->Unit(benchmark::kMillisecond);

// The "raw" entries of "/apps": every app dictionary to JSON and the reply text.
void BM_BrowseAppsToJSONReply(benchmark::State& state) {
  // CurrentList is always present and is an array, because browseReply builds it that way.
  const Array& apps = *browseReply().find("CurrentList")->array();
  size_t size = 0;
  for (auto _ : state) {
    Json list = Json::array();
    // Wraps each app under "raw", the shape that "/apps" writes.
    for (const Value& app : apps) list.push_back(Json{{"raw", valueToJSON(app)}});
    // The timed work covers both building the JSON tree and serializing it to the reply text.
    std::string text = encodeJSONReply(Json{{"apps", std::move(list)}});
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BrowseAppsToJSONReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
