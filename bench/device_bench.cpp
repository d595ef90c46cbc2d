// Device link costs: the usbmuxd and service codecs on realistic messages, and
// whole requests against the simulated device over its Unix socket.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "core/plist.hpp"
#include "device/installed_apps.hpp"
#include "device/lockdown.hpp"
#include "device/service_frame.hpp"
#include "device/usbmuxd_client.hpp"
#include "device/usbmuxd_packet.hpp"
#include "support/device_sim.hpp"

namespace corvane {
namespace {

using testing::DeviceSim;
using testing::exampleDevice;

// Frames the body with the simulator's own usbmuxd packet builder, so the decode benchmark reads
// bytes laid out exactly as the simulator sends them.
Bytes muxPacketBytes(const Dict& body) { return testing::simMuxPacket(body); }

// Builds a device-list reply with |devices| attached entries. IDs run from 0 to devices-1 and each
// serial ends in 10+i, so i=3 ends in "13" and no two entries are alike.
Dict deviceListReply(int devices) {
  Array list;
  for (int i = 0; i < devices; ++i) {
    Dict props{{"ConnectionType", Value("USB")},
               {"DeviceID", Value(i)},
               {"ProductID", Value(4776)},
               {"SerialNumber", Value("00008030-001A2B3C4D5E6F" + std::to_string(10 + i))}};
    list.push_back(Value(
        Dict{{"DeviceID", Value(i)}, {"MessageType", Value("Attached")}, {"Properties", Value(props)}}));
  }
  return Dict{{"DeviceList", Value(std::move(list))}};
}

void BM_DecodeMuxDeviceList(benchmark::State& state) {
  // The packet is built once, outside the timed loop. Arg(1) and Arg(8) compare a one-device reply
  // with an eight-device reply.
  Bytes p = muxPacketBytes(deviceListReply(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto d = decodeMuxPacket(p);
    benchmark::DoNotOptimize(d);
  }
  // Bytes processed is iterations times the packet size, so the report gives a rate per byte of
  // wire data.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.size()));
}
BENCHMARK(BM_DecodeMuxDeviceList)->Arg(1)->Arg(8);

void BM_DecodeBrowseBatch(benchmark::State& state) {
  Array apps;
  // Copies the example device's apps, then appends its first five again until there are at least
  // 20 entries, which makes the Browse batch a realistic size.
  for (const auto& a : exampleDevice().apps) apps.push_back(Value(a));
  while (apps.size() < 20) apps.insert(apps.end(), apps.begin(), apps.begin() + 5);
  auto e =
      encodeServiceMessage(Dict{{"CurrentList", Value(apps)}, {"Status", Value("BrowsingApplications")}});
  // Joins the length prefix and the body into one buffer, the shape that decodeServiceFrame reads.
  Bytes f(e->length.begin(), e->length.end());
  f.insert(f.end(), e->body.begin(), e->body.end());
  for (auto _ : state) {
    auto d = decodeServiceFrame(f);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.size()));
}
BENCHMARK(BM_DecodeBrowseBatch);

// One simulated device for the request benchmarks, started once.
DeviceSim& sim() {
  // The lambda runs only on the first call, so every request benchmark shares one simulator. A
  // failed start aborts the whole run.
  static std::unique_ptr<DeviceSim> s = [] {
    testing::SimOptions o;
    o.devices = {exampleDevice(1, "bench-udid")};
    auto started = DeviceSim::start(std::move(o));
    if (!started) std::abort();
    // Points the usbmuxd client at the simulator's socket. It has to be set before any request,
    // which is why each request benchmark calls sim() before its loop.
    setenv("USBMUXD_SOCKET_ADDRESS", (*started)->address().c_str(), 1);
    return std::move(*started);
  }();
  return *s;
}

void BM_ListDevices(benchmark::State& state) {
  // Called outside the timed loop, so the simulator's start-up cost is never measured.
  sim();
  for (auto _ : state) {
    auto d = usbmuxdListDevices();
    // A failed request reports its error message in place of a timing.
    if (!d) state.SkipWithError(d.error().message().c_str());
  }
}
// Wall-clock time, because most of each request is spent waiting on the socket and the simulator,
// not on this thread's CPU.
BENCHMARK(BM_ListDevices)->UseRealTime();

void BM_FetchDeviceInfo(benchmark::State& state) {
  sim();
  for (auto _ : state) {
    auto d = fetchDeviceInfo(1);
    if (!d) state.SkipWithError(d.error().message().c_str());
  }
}
BENCHMARK(BM_FetchDeviceInfo)->UseRealTime();

// Pair record, TLS session, service start with its own TLS, Browse.
void BM_FetchInstalledApps(benchmark::State& state) {
  sim();
  for (auto _ : state) {
    auto d = fetchInstalledApps(0, "bench-udid");
    if (!d) state.SkipWithError(d.error().message().c_str());
  }
}
BENCHMARK(BM_FetchInstalledApps)->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
