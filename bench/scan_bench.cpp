// The tunnel port scan over 49152-65535 on 127.0.0.1 with a few listening ports, side by side
// with nmap's connect scan of the same range ("nmap -sT -Pn -p 49152-65535 127.0.0.1").
// Each run checks that every port this benchmark opened is found, once. Each is timed 7 times;
// compare the medians. Run: scan_bench (or --benchmark_filter=Scan for ours alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "platform/process.hpp"
#include "rsd/rsd_tunnel.hpp"

namespace {

using namespace corvane;

constexpr int kFirst = 49152;
constexpr int kLast = 65535;

// Listeners on 127.0.0.1 at a few ports of the scan range, each with a thread that accepts
// and drops connections so the backlog never fills over many runs.
class OpenPorts {
 public:
  OpenPorts() {
    for (int p : {49152, 50001, 53000, 58783, 62078, 65535}) {
      auto l = net::listenTCP("127.0.0.1", static_cast<std::uint16_t>(p));
      if (!l) continue;  // taken by another program; the others are enough
      ports_.insert(p);
      listeners_.push_back(std::move(*l));
      net::Listener* raw = listeners_.back().get();
      acceptors_.emplace_back([raw] {
        while (auto c = raw->accept()) {
        }
      });
    }
  }
  ~OpenPorts() {
    for (auto& l : listeners_) l->close();
    for (auto& t : acceptors_) t.join();
  }
  const std::set<std::int64_t>& ports() const { return ports_; }

 private:
  std::set<std::int64_t> ports_;
  std::vector<std::unique_ptr<net::Listener>> listeners_;
  std::vector<std::thread> acceptors_;
};

OpenPorts& openPorts() {
  static OpenPorts p;
  return p;
}

// Ports in the scan range that some socket on this host listens on, reachable from 127.0.0.1
// (bound to 127.0.0.1, 0.0.0.0 or ::), from /proc/net/tcp and tcp6.
std::set<std::int64_t> hostListeners() {
  std::set<std::int64_t> out;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);  // column titles
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      if (state != "0A") continue;  // LISTEN
      auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      std::string addr = local.substr(0, colon);
      bool reachable = addr == "0100007F" || addr == "00000000" || addr == std::string(32, '0') ||
                       addr == "0000000000000000FFFF00000100007F";
      int port = std::stoi(local.substr(colon + 1), nullptr, 16);
      if (reachable && port >= kFirst && port <= kLast) out.insert(port);
    }
  }
  return out;
}

// What a scan found, against what was listening.
struct ScanCheck {
  std::string wrong;  // empty when every port we opened was found, each once
  int others = 0;     // other programs' listeners found
  int strays = 0;     // found open but listening neither just before nor just after the scan
};

// Another program (a test run by someone else, say) may open or close a listener in the range
// during a scan, so a port beyond ours counts as right when it was listening just before or
// just after; a stray is counted, not failed, since a short-lived listener or a loopback
// connect that met itself (source port equal to the target port) cannot be told apart here.
ScanCheck checkFound(const std::vector<std::int64_t>& found, const std::set<std::int64_t>& before) {
  ScanCheck c;
  const auto& ours = openPorts().ports();
  std::set<std::int64_t> got(found.begin(), found.end());
  if (got.size() != found.size()) c.wrong = "a port was reported twice";
  for (auto p : ours) {
    if (!got.count(p)) c.wrong = fmt::format("open port {} was not found", p);
  }
  auto after = hostListeners();
  for (auto p : got) {
    if (ours.count(p)) continue;
    if (before.count(p) || after.count(p)) {
      ++c.others;
    } else {
      ++c.strays;
    }
  }
  return c;
}

void BM_ScanTunnelPorts(benchmark::State& state) {
  if (openPorts().ports().empty()) {
    state.SkipWithError("could not listen on any of the chosen ports");
    return;
  }
  ScanCheck check;
  for (auto _ : state) {
    state.PauseTiming();
    auto before = hostListeners();
    state.ResumeTiming();
    auto ports = rsd::scanTunnelPorts("127.0.0.1");
    state.PauseTiming();
    check = checkFound(ports, before);
    state.ResumeTiming();
    if (!check.wrong.empty()) {
      state.SkipWithError(check.wrong.c_str());
      break;
    }
  }
  state.counters["ours"] = static_cast<double>(openPorts().ports().size());
  state.counters["others"] = check.others;
  state.counters["strays"] = check.strays;
}

// nmap's open ports from its normal output ("49152/tcp open unknown").
std::vector<std::int64_t> nmapOpenPorts(const std::string& out) {
  std::vector<std::int64_t> ports;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto slash = line.find("/tcp");
    if (slash == std::string::npos || slash == 0) continue;
    std::istringstream fields(line.substr(slash + 4));
    std::string st;
    fields >> st;
    if (st != "open") continue;
    try {
      ports.push_back(std::stoll(line.substr(0, slash)));
    } catch (...) {
    }
  }
  return ports;
}

void nmapScan(benchmark::State& state, std::vector<std::string> argv) {
  if (openPorts().ports().empty()) {
    state.SkipWithError("could not listen on any of the chosen ports");
    return;
  }
  ScanCheck check;
  for (auto _ : state) {
    state.PauseTiming();
    auto before = hostListeners();
    state.ResumeTiming();
    auto r = platform::runProcess(argv, platform::ProcessOptions{});
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(fmt::format("nmap: {}", r.error().message()).c_str());
      break;
    }
    check = checkFound(nmapOpenPorts(r->output), before);
    state.ResumeTiming();
    if (!check.wrong.empty()) {
      state.SkipWithError(fmt::format("nmap: {}", check.wrong).c_str());
      break;
    }
  }
  state.counters["ours"] = static_cast<double>(openPorts().ports().size());
  state.counters["others"] = check.others;
  state.counters["strays"] = check.strays;
}

void BM_NmapConnectScan(benchmark::State& state) {
  nmapScan(state, {"nmap", "-sT", "-Pn", "-p", "49152-65535", "127.0.0.1"});
}

// The same without nmap's reverse name lookup, to show how much of its time that takes.
void BM_NmapConnectScanNoDNS(benchmark::State& state) {
  nmapScan(state, {"nmap", "-sT", "-Pn", "-n", "-p", "49152-65535", "127.0.0.1"});
}

BENCHMARK(BM_ScanTunnelPorts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);
BENCHMARK(BM_NmapConnectScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);
BENCHMARK(BM_NmapConnectScanNoDNS)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(7);

}  // namespace

BENCHMARK_MAIN();
