// devicesim: runs the simulated usbmuxd with its devices until interrupted.
//
//   devicesim [--socket PATH] [--devices FILE.json]
//
// Without --devices it serves one example device. FILE.json holds
//   {"devices": [{"deviceNumber": 1, "udid": "...", "connectionType": "USB",
//                 "productID": 4776, "values": {...}, "domains": {"name": {...}},
//                 "apps": [{...}], "generatedApps": 300, "browseBatch": 2, "sessionTLS": true, "serviceTLS":
//                 true, "tcpServices": {"service name": "host:port"}, "tcpPorts": {"1234": "host:port"},
//                 "faults": {"refuseAllConnects": false, "refusedPorts": [62078],
//                            "startSessionError": "", "startServiceError": "", "browseError": "",
//                            "browseCloseAfter": -1, "browseCloseMidFrame": false,
//                            "sessionTLS": "none|closeInHandshake|untrustedCertificate|onlyTLS13",
//                            "serviceTLS": "...", "replyDelayMs": 0, "completeStatus": "Complete",
//                            "noPairRecord": false, "pairRecordOmit": ["HostPrivateKey"],
//                            "startServicePort": 0 (null: StartService names no port)}}]}
// Missing keys keep the example device's values; "generatedApps" appends that many
// realistic app entries (with "apps": [] it replaces the example apps). Point clients at it with
// USBMUXD_SOCKET_ADDRESS=UNIX:PATH.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"
#include "support/device_sim.hpp"

using corvane::Array;
using corvane::Dict;
using corvane::Json;
using corvane::Result;
using corvane::Value;
using namespace corvane::testing;

namespace {

// Converts parsed JSON into the project's Value tree recursively, so that nested arrays and
// objects become nested Array and Dict values.
Value fromJSON(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::boolean:
      return Value(j.get<bool>());
    // A non-negative JSON integer is tagged number_unsigned, so values such as 4776 become uint64
    // and only negative integers reach the int64 case.
    case Json::value_t::number_unsigned:
      return Value(j.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case Json::value_t::number_float:
      return Value(j.get<double>());
    case Json::value_t::string:
      return Value(j.get<std::string>());
    case Json::value_t::array: {
      Array a;
      for (const auto& e : j) a.push_back(fromJSON(e));
      return Value(std::move(a));
    }
    case Json::value_t::object: {
      Dict d;
      for (const auto& [k, v] : j.items()) d[k] = fromJSON(v);
      return Value(std::move(d));
    }
    // Any other JSON type, such as binary or discarded, becomes an empty Value.
    default:
      return Value();
  }
}

// If the JSON is not an object, the result is an empty Dict rather than an error.
Dict dictFromJSON(const Json& j) {
  Value v = fromJSON(j);
  return v.dict() ? *v.dict() : Dict{};
}

Result<SimTLSFault> tlsFault(const std::string& s) {
  if (s == "none") return SimTLSFault::none;
  if (s == "closeInHandshake") return SimTLSFault::closeInHandshake;
  if (s == "untrustedCertificate") return SimTLSFault::untrustedCertificate;
  if (s == "onlyTLS13") return SimTLSFault::onlyTLS13;
  return corvane::errorf("unknown TLS fault \"{}\"", s);
}

// Starts from the example device and overrides only the keys present. With no deviceNumber or
// udid, device index 0 gets number 1 and a udid ending in 01, and index 11 gets number 12 and a
// udid ending in 0C (two uppercase hex digits).
Result<SimDevice> deviceFromJSON(const Json& j, int index) {
  SimDevice d = exampleDevice(j.value("deviceNumber", index + 1),
                              j.value("udid", fmt::format("00008030-00000000000000{:02X}", index + 1)));
  d.connectionType = j.value("connectionType", d.connectionType);
  d.productID = j.value("productID", d.productID);
  d.withProperties = j.value("withProperties", d.withProperties);
  // values, domains and apps replace the example's data wholesale, not key by key.
  if (j.contains("values")) d.values = dictFromJSON(j["values"]);
  if (j.contains("domains")) {
    d.domains.clear();
    for (const auto& [k, v] : j["domains"].items()) d.domains[k] = dictFromJSON(v);
  }
  if (j.contains("apps")) {
    d.apps.clear();
    for (const auto& a : j["apps"]) d.apps.push_back(dictFromJSON(a));
  }
  // Realistic entries appended after the listed ones, for large listings.
  if (j.contains("generatedApps")) {
    // If generatedApps is not a number, get throws a Json exception, which optionsFromFile reports
    // with the device index.
    for (auto& a : realisticApps(j["generatedApps"].get<std::size_t>())) d.apps.push_back(std::move(a));
  }
  d.browseBatch = j.value("browseBatch", d.browseBatch);
  d.sessionTLS = j.value("sessionTLS", d.sessionTLS);
  d.serviceTLS = j.value("serviceTLS", d.serviceTLS);
  // tcpServices and tcpPorts are merged into the example's maps, so a key already there is
  // overwritten and the rest are kept.
  if (j.contains("tcpServices")) {
    for (const auto& [k, v] : j["tcpServices"].items()) d.tcpServices[k] = v.get<std::string>();
  }
  if (j.contains("tcpPorts")) {
    for (const auto& [k, v] : j["tcpPorts"].items()) d.tcpPorts[std::stoi(k)] = v.get<std::string>();
  }
  if (j.contains("faults")) {
    const Json& f = j["faults"];
    auto& o = d.faults;
    // Fault fields take these literal defaults rather than the example device's, so a "faults"
    // object that names only one key resets all the others.
    o.refuseAllConnects = f.value("refuseAllConnects", false);
    if (f.contains("refusedPorts")) {
      for (const auto& p : f["refusedPorts"]) o.refusedPorts.insert(p.get<int>());
    }
    o.startSessionError = f.value("startSessionError", "");
    o.startServiceError = f.value("startServiceError", "");
    o.browseError = f.value("browseError", "");
    o.browseCloseAfter = f.value("browseCloseAfter", -1);
    o.browseCloseMidFrame = f.value("browseCloseMidFrame", false);
    // An unknown TLS fault name stops loading the whole file, with the bad string in the error.
    auto s = tlsFault(f.value("sessionTLS", "none"));
    if (!s) return s.error();
    o.sessionTLS = *s;
    auto v = tlsFault(f.value("serviceTLS", "none"));
    if (!v) return v.error();
    o.serviceTLS = *v;
    o.replyDelay = std::chrono::milliseconds(f.value("replyDelayMs", 0));
    o.completeStatus = f.value("completeStatus", "Complete");
    o.noPairRecord = f.value("noPairRecord", false);
    // A JSON null here becomes an empty Value, which stands for StartService naming no port.
    if (f.contains("startServicePort")) o.startServicePort = fromJSON(f["startServicePort"]);
    if (f.contains("pairRecordOmit")) {
      for (const auto& k : f["pairRecordOmit"]) o.pairRecordOmit.push_back(k.get<std::string>());
    }
  }
  return d;
}

// Loads a whole devices file. The first bad device aborts the load, so the simulator never starts
// with a partial device list.
Result<SimOptions> optionsFromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return corvane::errorf("cannot read {}", path);
  std::stringstream text;
  text << in.rdbuf();
  // Parsing with exceptions turned off gives a discarded value on malformed text, which the check
  // below reports as a shape error.
  Json j = Json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("devices") || !j["devices"].is_array()) {
    return corvane::errorf("{}: expected a JSON object with a \"devices\" list", path);
  }
  SimOptions o;
  int i = 0;
  for (const auto& dj : j["devices"]) {
    if (!dj.is_object()) return corvane::errorf("{}: device {} is not an object", path, i);
    // json value() and get() throw on a type mismatch, for example a string where a number is
    // expected. The catch turns that into an error that names the file and the device index.
    try {
      auto d = deviceFromJSON(dj, i);
      if (!d) return corvane::Error::wrap(fmt::format("{}: device {}", path, i), d.error());
      o.devices.push_back(std::move(*d));
    } catch (const Json::exception& e) {
      return corvane::errorf("{}: device {}: {}", path, i, e.what());
    }
    ++i;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, devicesFile;
  // Both flags need a following argument. A trailing --socket, or any unknown argument, prints
  // usage and exits with code 2.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--socket" || a == "--devices") && i + 1 < argc) {
      (a == "--socket" ? socketPath : devicesFile) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: devicesim [--socket PATH] [--devices FILE.json]\n");
      return 2;
    }
  }
  SimOptions options;
  if (!devicesFile.empty()) {
    auto o = optionsFromFile(devicesFile);
    if (!o) {
      std::fprintf(stderr, "devicesim: %s\n", o.error().message().c_str());
      return 1;
    }
    options = std::move(*o);
  } else {
    // With no devices file, exactly one example device is served.
    options.devices.push_back(exampleDevice());
  }
  options.socketPath = socketPath;

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads started afterwards inherit this mask. Without it, a worker thread could receive SIGINT
  // with its default action and kill the process before stop() runs.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto sim = DeviceSim::start(std::move(options));
  if (!sim) {
    std::fprintf(stderr, "devicesim: %s\n", sim.error().message().c_str());
    return 1;
  }
  corvane::printOut(fmt::format("devicesim: serving usbmuxd on {} (USBMUXD_SOCKET_ADDRESS={})\n",
                                (*sim)->socketPath(), (*sim)->address()));
  int sig = 0;
  // sigwait takes the blocked signal synchronously, so stopping happens on the main thread in
  // ordinary code rather than in a handler.
  sigwait(&stopSignals, &sig);
  (*sim)->stop();
  corvane::printOut("devicesim: stopped\n");
  return 0;
}
