// "/devices", "/device-info" and "/apps" through the server, beside the same
// answers from libimobiledevice's command-line tools, in one run against one
// simulated device with realistic installed apps.
//
//   device_endpoints_bench [--apps N] [--iterations N] [--tool-runs N] [--batch N] [--log]
//
// The server runs in this process on an ephemeral loopback port (plain HTTP) and
// is driven over one keep-alive connection; each request does its whole work
// (usbmuxd list, lockdown connection, sessions with TLS, Browse) as in the
// running bridge. The tools run as processes with USBMUXD_SOCKET_ADDRESS pointing
// at the same simulator; their wall time is measured from spawn to exit. The
// server's log lines go to /dev/null unless --log is given, as a background
// server's would. The table gives p50 and p99 of each and the ratio ours/tool
// of the medians; the aim is at most 0.20. It exits 1 only when something does
// not work (an endpoint or tool failing, or answering without the device's data).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/plist.hpp"
#include "net/socket.hpp"
#include "platform/process.hpp"
#include "server/api.hpp"
#include "server/http.hpp"
#include "support/device_sim.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUDID = "00008030-001A2B3C4D5E6F70";

struct Config {
  std::size_t apps = 300;
  int iterations = 200;
  int toolRuns = 10;
  std::size_t batch = 0;  // 0: the simulator's default
  bool log = false;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stdout, "device_endpoints_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Stats {
  double p50 = 0, p99 = 0, min = 0, max = 0;
  std::size_t n = 0;
};

// Nearest-rank percentiles of |ms|.
Stats stats(std::vector<double> ms) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  auto rank = [&](double p) {
    std::size_t k = static_cast<std::size_t>(p * static_cast<double>(ms.size()) + 0.999999);
    return ms[std::clamp<std::size_t>(k, 1, ms.size()) - 1];
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  s.min = ms.front();
  s.max = ms.back();
  s.n = ms.size();
  return s;
}

// The bridge's routes on 127.0.0.1:0, served on a thread until destroyed.
class InProcessServer {
 public:
  InProcessServer() {
    server::registerRoutes(router_);
    ctx_.usbmuxdReady = [] { return true; };
    server_ = std::make_unique<server::Server>([this](server::Exchange& ex) { router_.serve(ctx_, ex); });
    auto l = net::listenTCP("127.0.0.1", 0);
    if (!l) fail("listen: " + l.error().message());
    port_ = (*l)->port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  }
  ~InProcessServer() {
    server_->shutdown(std::chrono::seconds(2));
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  server::Router router_;
  server::Context ctx_;
  std::unique_ptr<server::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One keep-alive client connection: a request out, one response (headers and
// Content-Length bytes) back.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) {
    auto c = net::dialTCP("127.0.0.1", port, std::chrono::seconds(2));
    if (!c) fail("dial the server: " + c.error().message());
    conn_ = std::move(*c);
  }
  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply roundTrip(const std::string& request) {
    if (auto st = conn_->write(request); !st) fail("write request: " + st.error().message());
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    Reply r;
    r.status = std::stoi(head.substr(9, 3));
    auto at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) fail("response without Content-Length: " + head);
    std::size_t n = std::stoul(head.substr(at + 18));
    while (pending_.size() < n) fill();
    r.body = pending_.substr(0, n);
    pending_.erase(0, n);
    return r;
  }

 private:
  void fill() {
    std::uint8_t buf[64 * 1024];
    auto n = conn_->read(buf);
    if (!n) fail("read response: " + n.error().message());
    pending_.append(reinterpret_cast<const char*>(buf), *n);
  }
  net::ConnPtr conn_;
  std::string pending_;
};

std::string getRequest(std::string_view path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://corvane.app\r\n\r\n", path);
}
std::string postRequest(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://corvane.app\r\nContent-Type: "
      "application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      path, body.size(), body);
}

// Checks one answer of each endpoint for the content the device holds.
void checkAnswer(std::string_view path, const KeepAliveClient::Reply& r, std::size_t apps) {
  if (r.status != 200) fail(fmt::format("{} answered {}: {}", path, r.status, r.body));
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_discarded()) fail(fmt::format("{} answered no JSON", path));
  if (path == "/devices" && !(j["devices"].size() == 1 && j["devices"][0]["udid"] == kUDID)) {
    fail("/devices does not list the simulated device: " + r.body);
  }
  if (path == "/device-info" && j.value("ProductVersion", "") != "17.2") {
    fail("/device-info lacks ProductVersion 17.2: " + r.body.substr(0, 200));
  }
  if (path == "/apps" && !(j["apps"].is_array() && j["apps"].size() == apps)) {
    fail(fmt::format("/apps did not list {} apps", apps));
  }
}

// Times |iterations| requests on one keep-alive connection, after a few unmeasured ones.
std::vector<double> timeEndpoint(KeepAliveClient& client, std::string_view path, const std::string& request,
                                 int iterations, std::size_t apps) {
  for (int i = 0; i < 3; ++i) checkAnswer(path, client.roundTrip(request), apps);
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    auto r = client.roundTrip(request);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 200) fail(fmt::format("{} answered {}: {}", path, r.status, r.body));
  }
  return ms;
}

struct ToolTiming {
  bool missing = false;
  std::vector<double> ms;
  std::string firstOutput;
};

// Wall time of |argv| from spawn to exit, |runs| times after one unmeasured run
// whose output is kept for the check.
ToolTiming timeTool(const std::vector<std::string>& argv, int runs) {
  ToolTiming t;
  if (!std::filesystem::exists("/usr/bin/" + argv[0])) {
    t.missing = true;
    return t;
  }
  platform::ProcessOptions collect;
  collect.deadline = net::after(std::chrono::seconds(30));
  auto first = platform::runProcessCollecting(argv, collect);
  if (!first.ok()) fail(fmt::format("{}: {}\n{}", argv[0], first.error->message(), first.result.output));
  t.firstOutput = first.result.output;
  platform::ProcessOptions quiet;
  quiet.collectOutput = false;
  for (int i = 0; i < runs; ++i) {
    quiet.deadline = net::after(std::chrono::seconds(30));
    auto t0 = Clock::now();
    auto r = platform::runProcessCollecting(argv, quiet);
    t.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r.ok()) fail(fmt::format("{}: {}", argv[0], r.error->message()));
  }
  return t;
}

std::size_t countLines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

Config parseArgs(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> long {
      if (i + 1 >= argc) fail("missing value after " + a);
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (a == "--apps") {
      c.apps = static_cast<std::size_t>(next());
    } else if (a == "--iterations") {
      c.iterations = static_cast<int>(next());
    } else if (a == "--tool-runs") {
      c.toolRuns = static_cast<int>(next());
    } else if (a == "--batch") {
      c.batch = static_cast<std::size_t>(next());
    } else if (a == "--log") {
      c.log = true;
    } else {
      fail("usage: device_endpoints_bench [--apps N] [--iterations N] [--tool-runs N] [--batch N] [--log]");
    }
  }
  if (c.apps == 0 || c.iterations < 1 || c.toolRuns < 1)
    fail("--apps, --iterations and --tool-runs must be positive");
  return c;
}

int run(const Config& cfg) {
  testing::SimDevice device = testing::exampleDevice(1, kUDID);
  device.apps = testing::realisticApps(cfg.apps);
  if (cfg.batch > 0) device.browseBatch = cfg.batch;
  testing::SimOptions options;
  options.devices = {device};
  auto sim = testing::DeviceSim::start(std::move(options));
  if (!sim) fail("simulated device: " + sim.error().message());
  ::setenv("USBMUXD_SOCKET_ADDRESS", (*sim)->address().c_str(), 1);

  std::size_t entryBytes = 0;
  for (const auto& app : device.apps) {
    if (auto x = encodePlistXML(Value(app))) entryBytes += x->size();
  }

  // The server's log lines go where a background server's would: nowhere.
  int savedStderr = -1;
  if (!cfg.log) {
    std::fflush(stderr);
    savedStderr = ::dup(2);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (savedStderr < 0 || devnull < 0) fail("redirect the log to /dev/null");
    ::dup2(devnull, 2);
    ::close(devnull);
  }

  struct Row {
    std::string ours;
    Stats oursStats;
    std::string tool;
    ToolTiming toolTiming;
  };
  std::vector<Row> rows;
  {
    InProcessServer server;
    KeepAliveClient client(server.port());
    const std::string appsBody = fmt::format(R"({{"deviceID":0,"udid":"{}"}})", kUDID);
    struct Endpoint {
      std::string path, request, tool;
      std::vector<std::string> argv;
    };
    const Endpoint endpoints[] = {
        {"/devices", getRequest("/devices"), "idevice_id -l", {"idevice_id", "-l"}},
        {"/device-info",
         postRequest("/device-info", R"({"deviceID":1})"),
         "ideviceinfo -u UDID",
         {"ideviceinfo", "-u", kUDID}},
        // "-o list_all": every app, as "/apps" lists them (without it, user apps only).
        {"/apps",
         postRequest("/apps", appsBody),
         "ideviceinstaller -u UDID -l -o list_all",
         {"ideviceinstaller", "-u", kUDID, "-l", "-o", "list_all"}},
    };
    for (const auto& e : endpoints) {
      Row row;
      row.ours = e.path;
      row.oursStats = stats(timeEndpoint(client, e.path, e.request, cfg.iterations, cfg.apps));
      row.tool = e.tool;
      row.toolTiming = timeTool(e.argv, cfg.toolRuns);
      rows.push_back(std::move(row));
    }
  }
  if (savedStderr >= 0) {
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
  }

  // The tools answered with what the device holds.
  for (const auto& r : rows) {
    const ToolTiming& t = r.toolTiming;
    if (t.missing) continue;
    bool ok = r.ours == "/devices"       ? t.firstOutput.find(kUDID) != std::string::npos
              : r.ours == "/device-info" ? t.firstOutput.find("ProductVersion: 17.2\n") != std::string::npos
                                         : countLines(t.firstOutput) >= cfg.apps;
    if (!ok) fail(fmt::format("{} printed something unexpected:\n{}", r.tool, t.firstOutput.substr(0, 400)));
  }

  std::printf(
      "simulated device: %zu apps (%.1f KiB per entry in XML, all attributes), Browse batches of %zu\n",
      cfg.apps, static_cast<double>(entryBytes) / static_cast<double>(cfg.apps) / 1024.0, device.browseBatch);
  std::printf("ours: in-process server, plain HTTP, one keep-alive connection, %d requests each\n",
              cfg.iterations);
  std::printf("tools: wall time spawn to exit, %d runs each\n\n", cfg.toolRuns);
  std::printf("%-13s %9s %9s   %-42s %9s %9s   %8s %8s\n", "endpoint", "p50 ms", "p99 ms", "tool", "p50 ms",
              "p99 ms", "ratio", "aim<=0.2");
  bool allMet = true;
  for (const auto& r : rows) {
    if (r.toolTiming.missing) {
      std::printf("%-13s %9.2f %9.2f   %-42s %9s %9s   %8s %8s\n", r.ours.c_str(), r.oursStats.p50,
                  r.oursStats.p99, r.tool.c_str(), "missing", "", "", "");
      continue;
    }
    Stats t = stats(r.toolTiming.ms);
    double ratio = r.oursStats.p50 / t.p50;
    allMet = allMet && ratio <= 0.2;
    std::printf("%-13s %9.2f %9.2f   %-42s %9.2f %9.2f   %8.3f %8s\n", r.ours.c_str(), r.oursStats.p50,
                r.oursStats.p99, r.tool.c_str(), t.p50, t.p99, ratio, ratio <= 0.2 ? "met" : "MISSED");
  }
  std::printf("\nratio = our p50 / the tool's median wall time; aim %s\n",
              allMet ? "met by every endpoint" : "MISSED by at least one endpoint");
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::run(corvane::parseArgs(argc, argv)); }
