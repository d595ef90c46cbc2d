/*
 * Simulates a usbmuxd socket and the devices behind it so that client code can be tested without
 * hardware. start() builds per-device state and pair records, then opens a Unix socket whose
 * accept thread gives each connection to a worker running serveMux. A "Connect" turns that
 * connection into a device port, served as lockdown, a started service (installation proxy or TCP
 * relay) or an echo port. Every packet, service frame and TLS handshake is recorded under one
 * mutex for tests to read back. One condition variable wakes delays on stop and lets tests wait
 * for handshakes or for all connections to close.
 */
#include "device_sim.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/log.hpp"
#include "core/plist.hpp"
#include "device/conn_read.hpp"
#include "device/service_frame.hpp"
#include "device/usbmuxd_packet.hpp"
#include "sim_tls.hpp"

namespace corvane::testing {

namespace {

// Port numbers here are in host byte order; connectTo swaps the byte order of the client's
// PortNumber before comparing against them.
constexpr int kLockdownPort = 62078;
// First port handed out by StartService; each later StartService on the same device takes the next
// number.
constexpr int kFirstServicePort = 49152;
constexpr std::string_view kInstallationProxy = "com.apple.mobile.installation_proxy";

// Draws 128 random bits and formats them as 8-4-4-4-12 upper-case hex. The static generator is
// shared by all threads, so the mutex serialises draws.
std::string randomUUID() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uint64_t a = rng(), b = rng();
  // a >> 32 gives the first 8 digits, the two low 16-bit halves of a give the next two groups, the
  // top 16 bits of b the fourth, and the low 48 bits of b the final 12 digits.
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF, b >> 48,
                     b & 0xFFFFFFFFFFFFull);
}

// Fills n bytes from a separately locked generator, keeping the low 8 bits of each draw; pair
// records use it for their 32-byte escrow bag.
Bytes randomBytes(std::size_t n) {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Copies the PEM text byte for byte so it can be stored as plist data rather than as a string.
Bytes pemBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Forwards to a connection that the simulator's connection list shares, so the
// list can close it (waking whoever blocks on it) while a layer above owns this.
class SharedConn final : public net::Conn {
 public:
  explicit SharedConn(std::shared_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  Result<size_t> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  using Conn::write;
  Status write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  void close() override { inner_->close(); }
  void setReadDeadline(net::TimePoint t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(net::TimePoint t) override { inner_->setWriteDeadline(t); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  std::shared_ptr<net::Conn> inner_;
};

// Keeps the exact bytes read (length prefix plus body) alongside the decoded dictionary, so
// records can show both.
struct ServiceFrameIn {
  Bytes frame;
  Dict message;
};

// Reads one length-prefixed plist frame; any failure in the prefix, the body read or the plist
// decode is returned as the error and nothing is recorded.
Result<ServiceFrameIn> readServiceFrame(net::Conn& conn) {
  ServiceLengthBytes prefix{};
  if (auto st = net::readFull(conn, prefix); !st) return st.error();
  auto length = decodeServiceLength(prefix);
  if (!length) return length.error();
  auto body = readBody(conn, *length);
  if (!body) return body.error();
  auto message = decodePlistDict(*body);
  if (!message) return message.error();
  ServiceFrameIn f;
  f.frame.resize(prefix.size() + body->size());
  std::memcpy(f.frame.data(), prefix.data(), prefix.size());
  // The guard avoids handing memcpy a body pointer that may be null when the body is empty.
  if (!body->empty()) std::memcpy(f.frame.data() + prefix.size(), body->data(), body->size());
  f.message = std::move(*message);
  return f;
}

// Encodes a dictionary into the same framing readServiceFrame expects, as one contiguous buffer so
// it can be sent in a single write or cached.
Result<Bytes> serviceFrameBytes(const Dict& message) {
  auto e = encodeServiceMessage(message);
  if (!e) return e.error();
  Bytes b(e->length.size() + e->body.size());
  std::memcpy(b.data(), e->length.data(), e->length.size());
  if (!e->body.empty()) std::memcpy(b.data() + e->length.size(), e->body.data(), e->body.size());
  return b;
}

Status sendServiceFrame(net::Conn& conn, const Dict& message) {
  auto b = serviceFrameBytes(message);
  if (!b) return b.error();
  return conn.write(std::span<const std::uint8_t>(*b));
}

// Returns null for a missing key; the stringFromAny and intFromAny calls in this file take that
// pointer directly.
const Value* member(const Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// "host:port" or "[v6]:port".
bool splitHostPort(const std::string& address, std::string& host, std::uint16_t& port) {
  // Splits at the last colon so bracketed IPv6 hosts keep their inner colons; for example
  // "[::1]:8080" gives host "::1" and port 8080.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // atoi yields 0 for a non-numeric port, which the range check then rejects, as it rejects
  // anything above 65535.
  int p = std::atoi(address.c_str() + colon + 1);
  if (p <= 0 || p > 65535) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

}  // namespace

// Builds a raw mux packet: four little-endian 32-bit words (length, version, type, tag) followed
// by the body as XML plist text. A length of 0 means the real total, header included; tests can
// pass any other value to send a mismatched header.
Bytes simMuxPacket(const Dict& body, std::uint32_t version, std::uint32_t type, std::uint32_t tag,
                   std::uint32_t length) {
  auto xml = encodePlistXML(Value(body));
  // If XML encoding fails the packet carries only the header, with the computed length then equal
  // to kMuxHeaderSize.
  std::string text = xml ? *xml : std::string();
  if (length == 0) length = static_cast<std::uint32_t>(text.size() + kMuxHeaderSize);
  Bytes b;
  for (std::uint32_t v : {length, version, type, tag}) {
    // Least significant byte first, so a length of 300 (0x12C) is written as 0x2C, 0x01, 0x00,
    // 0x00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// Returns one canned device for tests: fixed lockdown values, one extra domain, and five apps of
// mixed type, display name and URL scheme.
SimDevice exampleDevice(std::int64_t deviceNumber, std::string udid) {
  SimDevice d;
  d.deviceNumber = deviceNumber;
  d.udid = std::move(udid);
  d.values = Dict{
      {"ActivationState", Value("Activated")},
      {"BuildVersion", Value("21C62")},
      {"CPUArchitecture", Value("arm64e")},
      {"DeviceClass", Value("iPhone")},
      {"DeviceName", Value("Simulated iPhone")},
      {"HardwareModel", Value("D16AP")},
      {"ProductType", Value("iPhone14,2")},
      {"ProductVersion", Value("17.2")},
      {"ProductName", Value("iPhone OS")},
      {"SerialNumber", Value("F2LXK0Q1N7")},
      {"UniqueChipID", Value(std::uint64_t{0x1A2B3C4D5E6F70})},
      {"UniqueDeviceID", Value(d.udid)},
      {"WiFiAddress", Value("a4:83:e7:12:34:56")},
  };
  d.domains["com.apple.disk_usage"] = Dict{{"TotalDiskCapacity", Value(std::uint64_t{128000000000})}};
  // Builds one app entry; the bundle path gets a fresh random UUID on each call, so two devices
  // made by this function never share app paths.
  auto app = [](std::string id, std::string display, std::string name, std::string type, std::string scheme) {
    Dict e{
        {"ApplicationType", Value(type)},
        {"CFBundleExecutable", Value(name)},
        {"CFBundleIdentifier", Value(id)},
        {"CFBundleName", Value(name)},
        {"CFBundleShortVersionString", Value("1.0")},
        {"CFBundleVersion", Value("100")},
        {"Path", Value("/private/var/containers/Bundle/Application/" + randomUUID() + "/" + name + ".app")},
    };
    // An empty display name or scheme omits that key entirely rather than storing an empty value.
    if (!display.empty()) e["CFBundleDisplayName"] = Value(display);
    // Only "User" apps get a signer identity here.
    if (type == "User") e["SignerIdentity"] = Value("Apple Development: Sim Developer (ABCDE12345)");
    if (!scheme.empty()) {
      e["CFBundleURLTypes"] = Value(Array{Value(Dict{{"CFBundleURLSchemes", Value(Array{Value(scheme)})}})});
    }
    return e;
  };
  d.apps = {
      app("com.example.notes", "Notes Plus", "NotesPlus", "User", "notesplus"),
      app("com.apple.mobilesafari", "Safari", "MobileSafari", "System", "http"),
      app("dev.corvane.sample", "", "SampleApp", "User", ""),
      app("com.example.zeta", "zeta", "Zeta", "User", "zeta"),
      app("com.example.alpha", "Alpha", "Alpha", "User", ""),
  };
  return d;
}

// Generates count deterministic app entries sized like real Browse results; the same index always
// yields the same dictionary, so large listings are reproducible.
std::vector<Dict> realisticApps(std::size_t count) {
  std::vector<Dict> apps;
  apps.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Identifiers cycle through 17 vendors, so entries 0 and 17 share "vendor0" but differ in the
    // app suffix.
    const std::string id = fmt::format("com.example.vendor{}.app{}", i % 17, i);
    const std::string name = fmt::format("Example App {}", i);
    const std::string exe = fmt::format("ExampleApp{}", i);
    // The container UUID is derived from i; for i = 1 it is
    // "00001007-0003-4001-8007-0009A0000083".
    const std::string uuid =
        fmt::format("{:08X}-{:04X}-4{:03X}-8{:03X}-{:012X}", 0x1000 * i + 7, i * 3 % 0x10000, i % 0x1000,
                    (i * 7) % 0x1000, 0x9A0000000ull + i * 131);
    // Every tenth app (indices 0, 10, 20, …) is a System app, and the type and signer identity
    // below follow this flag.
    const bool system = i % 10 == 0;
    Dict entitlements{
        {"application-identifier", Value("ABCDE12345." + id)},
        {"com.apple.developer.team-identifier", Value("ABCDE12345")},
        {"get-task-allow", Value(i % 5 == 0)},
        {"keychain-access-groups", Value(Array{Value("ABCDE12345." + id), Value("ABCDE12345.shared")})},
        {"aps-environment", Value("production")},
        {"com.apple.security.application-groups", Value(Array{Value("group." + id)})},
    };
    Array urlTypes{Value(Dict{
        {"CFBundleURLName", Value(id + ".url")},
        {"CFBundleURLSchemes", Value(Array{Value(fmt::format("exapp{}", i)), Value("fb123456789")})},
    })};
    // Every third app gets a second URL type, so CFBundleURLTypes has one or two entries depending
    // on i.
    if (i % 3 == 0) {
      urlTypes.push_back(Value(Dict{{"CFBundleURLName", Value(id + ".auth")},
                                    {"CFBundleURLSchemes", Value(Array{Value(id + ".auth")})}}));
    }
    Dict app{
        {"ApplicationDSID", Value(std::uint64_t{16500000000ull + i})},
        {"ApplicationType", Value(system ? "System" : "User")},
        {"CFBundleDevelopmentRegion", Value("en")},
        {"CFBundleDisplayName", Value(name)},
        {"CFBundleExecutable", Value(exe)},
        {"CFBundleIdentifier", Value(id)},
        {"CFBundleInfoDictionaryVersion", Value("6.0")},
        {"CFBundleName", Value(name)},
        {"CFBundlePackageType", Value("APPL")},
        {"CFBundleShortVersionString", Value(fmt::format("{}.{}.{}", 1 + i % 9, i % 20, i % 3))},
        {"CFBundleSupportedPlatforms", Value(Array{Value("iPhoneOS")})},
        {"CFBundleURLTypes", Value(std::move(urlTypes))},
        {"CFBundleVersion", Value(fmt::format("{}", 1000 + i))},
        {"Container", Value("/private/var/mobile/Containers/Data/Application/" + uuid)},
        {"DTPlatformVersion", Value("17.2")},
        {"DTSDKName", Value("iphoneos17.2")},
        {"Entitlements", Value(std::move(entitlements))},
        {"IsAppClip", Value(false)},
        {"IsDemotedApp", Value(false)},
        {"MinimumOSVersion", Value("15.0")},
        {"Path", Value("/private/var/containers/Bundle/Application/" + uuid + "/" + exe + ".app")},
        {"SequenceNumber", Value(std::uint64_t{4000 + i})},
        {"SignerIdentity",
         Value(system ? "Apple iPhone OS Application Signing" : "Apple Distribution: Example")},
        {"StaticDiskUsage", Value(std::uint64_t{52428800 + 4096 * i})},
        {"UIDeviceFamily", Value(Array{Value(std::uint64_t{1}), Value(std::uint64_t{2})})},
        {"UIRequiredDeviceCapabilities", Value(Array{Value("arm64")})},
        {"UISupportedInterfaceOrientations",
         Value(Array{Value("UIInterfaceOrientationPortrait"), Value("UIInterfaceOrientationLandscapeLeft"),
                     Value("UIInterfaceOrientationLandscapeRight")})},
    };
    apps.push_back(std::move(app));
  }
  return apps;
}

// ---------------------------------------------------------------------------

struct DeviceSim::Impl {
  // Each accepted socket is served on its own worker thread, and per-device state is shared
  // between them; a started service is remembered here until the one connection that consumes it
  // arrives.
  struct PendingService {
    std::string name;
    std::string tcpAddress;
    bool tls = false;
  };
  // The config and the devices list are fixed after start, so they are read without the lock;
  // pending, nextPort and browseFrames change and are locked.
  struct DeviceState {
    SimDevice config;
    std::map<int, PendingService> pending;  // GUARDED_BY(mu)
    int nextPort = kFirstServicePort;       // GUARDED_BY(mu)
    // The framed Browse replies by the request's client options: a device answers
    // from its own CPU, so the simulator encodes each listing once rather than
    // taking the client's CPU for it on every request.
    std::map<std::string, std::shared_ptr<const std::vector<Bytes>>> browseFrames;  // GUARDED_BY(mu)
  };
  // A std::list holds the workers so each element keeps its address while others are erased; the
  // thread's lambda captures a reference to its own Worker.
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  SimOptions options;
  std::string tempDir;
  std::string socketPath;
  // The HostID written into every pair record; StartSession rejects any other value.
  std::string hostID = randomUUID();
  std::string systemBUID = randomUUID();
  std::vector<std::unique_ptr<DeviceState>> devices;
  std::map<std::string, Dict> pairRecords;  // by UDID; fixed after start
  // Three servers picked by the TLS fault: the normal device identity, a stray certificate, and
  // one built with the TLS 1.3-only flag set.
  std::unique_ptr<SimTLSServer> tlsGood, tlsStray, tlsOnly13;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;                                   // GUARDED_BY(mu)
  std::list<Worker> workers;                               // GUARDED_BY(mu)
  // Keyed by raw pointer so the Tracked guard can remove its own entry; the shared_ptr keeps the
  // connection alive while stop() closes it.
  std::map<net::Conn*, std::shared_ptr<net::Conn>> conns;  // GUARDED_BY(mu)
  std::vector<RecordedMuxPacket> muxRecords;               // GUARDED_BY(mu)
  std::vector<RecordedServiceMessage> serviceRecords;      // GUARDED_BY(mu)
  std::vector<RecordedHandshake> handshakeRecords;         // GUARDED_BY(mu)
  std::unique_ptr<net::Listener> listener;
  std::thread acceptThread;

  // Registers |c| so stop() can close it; the guard unregisters and closes it.
  class Tracked {
   public:
    // A connection registered after stop() began is closed at once but still listed, so it is
    // removed from conns by the destructor like any other.
    Tracked(Impl* impl, std::shared_ptr<net::Conn> c) : impl_(impl), conn_(std::move(c)) {
      std::lock_guard lock(impl_->mu);
      if (impl_->stopping) conn_->close();
      impl_->conns[conn_.get()] = conn_;
    }
    ~Tracked() {
      // Closing before erasing means that, once waitIdle sees an empty map, no tracked connection
      // is left open.
      conn_->close();
      std::lock_guard lock(impl_->mu);
      impl_->conns.erase(conn_.get());
      // Wakes waitIdle, which waits for conns to become empty.
      impl_->cv.notify_all();
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    const std::shared_ptr<net::Conn>& conn() const { return conn_; }

   private:
    Impl* impl_;
    std::shared_ptr<net::Conn> conn_;
  };

  // Runs fn on a new thread unless stopping; after stop() sets the flag no worker can be added,
  // which lets stop() join the list it takes.
  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (stopping) return;
    // Join the workers that have finished, so the list does not grow without bound.
    for (auto it = workers.begin(); it != workers.end();) {
      // Only threads whose fn has returned are joined here, so this cleanup never blocks on a live
      // connection.
      if (it->done.load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    Worker& w = workers.emplace_back();
    // The thread is assigned while mu is held, and a finished worker is only erased under mu, so
    // the Worker cannot be erased before its thread is stored.
    w.thread = std::thread([&w, fn = std::move(fn)] {
      fn();
      w.done.store(true);
    });
  }

  // Sleeps for |d| unless the simulator stops meanwhile.
  void pause(std::chrono::milliseconds d) {
    // Zero or negative delays return without taking the lock; otherwise stop() cuts the wait short
    // through cv.
    if (d.count() <= 0) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Linear search; returns null for an unknown DeviceID, which connectTo turns into refusal 2.
  DeviceState* deviceByNumber(std::int64_t n) {
    for (auto& d : devices) {
      if (d->config.deviceNumber == n) return d.get();
    }
    return nullptr;
  }

  // -- usbmuxd ---------------------------------------------------------------

  void acceptLoop() {
    // Runs on acceptThread until stop() closes the listener; each accepted socket is handed to a
    // worker running serveMux.
    for (;;) {
      auto c = listener->accept();
      if (!c) {
        // A closed listener ends the loop; any other accept error is logged and retried after a 50
        // ms pause that stop() can cut short.
        if (c.error().is(ErrorKind::closed)) return;  // stop() closed the socket
        logf("devicesim: accept failed: {}", c.error().message());
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return stopping; })) return;
        continue;
      }
      std::shared_ptr<net::Conn> conn(std::move(*c));
      spawn([this, conn] { serveMux(conn); });
    }
  }

  // Builds the Properties of an Attached message, in one of two shapes: a fixed network one, or a
  // USB one derived from the device's number, UDID and product ID.
  Dict deviceProperties(const SimDevice& d) {
    if (d.connectionType == "Network") {
      return Dict{
          {"ConnectionType", Value("Network")},
          {"DeviceID", Value(d.deviceNumber)},
          {"EscapedFullServiceName",
           Value("a4:83:e7:12:34:56@fe80::a683:e7ff:fe12:3456._apple-mobdev2._tcp.local")},
          {"InterfaceIndex", Value(2)},
          {"NetworkAddress",
           Value(Bytes{0x1c, 0x1e, 0,    0,    0,    0,    0,    0,    0xfe, 0x80, 0, 0, 0, 0,
                       0,    0,    0xa6, 0x83, 0xe7, 0xff, 0xfe, 0x12, 0x34, 0x56, 0, 0, 0, 0})},
          {"SerialNumber", Value(d.udid)},
      };
    }
    std::string usbSerial = d.udid;
    // USBSerialNumber is the UDID with every dash removed.
    usbSerial.erase(std::remove(usbSerial.begin(), usbSerial.end(), '-'), usbSerial.end());
    // LocationID is offset by the device number, so device 3 gets 0x14100003.
    return Dict{
        {"ConnectionSpeed", Value(480000000)}, {"ConnectionType", Value(d.connectionType)},
        {"DeviceID", Value(d.deviceNumber)},   {"LocationID", Value(0x14100000 + d.deviceNumber)},
        {"ProductID", Value(d.productID)},     {"SerialNumber", Value(d.udid)},
        {"USBSerialNumber", Value(usbSerial)},
    };
  }

  Dict attachedEntry(const SimDevice& d) {
    Dict e{{"DeviceID", Value(d.deviceNumber)}, {"MessageType", Value("Attached")}};
    // withProperties off sends a bare Attached entry with only DeviceID and MessageType.
    if (d.withProperties) e["Properties"] = Value(deviceProperties(d));
    return e;
  }

  // Reply number 0 is sent for success, 1 for an unknown message type, 2 for a missing pair record
  // or unknown device, and 3 for a refused port.
  static Dict result(int number) { return Dict{{"MessageType", Value("Result")}, {"Number", Value(number)}}; }

  Status muxReply(net::Conn& conn, std::uint32_t tag, const Dict& body) {
    // Every reply uses version 1 and type 8 and carries the request's tag; Listen events go out
    // with tag 0.
    return conn.write(std::span<const std::uint8_t>(simMuxPacket(body, 1, 8, tag)));
  }

  // Handles one usbmuxd client: each request packet is read, recorded, then answered, until the
  // client disconnects, a write fails, or a Listen or Connect takes over the connection.
  void serveMux(std::shared_ptr<net::Conn> raw) {
    Tracked tracked(this, raw);
    // The SharedConn lets connectTo and TLS layers own io while Tracked still holds the raw
    // connection, so stop() can close it under them.
    net::ConnPtr io = std::make_unique<SharedConn>(raw);
    for (;;) {
      MuxHeaderBytes hb{};
      if (!net::readFull(*io, hb)) return;
      auto header = decodeMuxHeader(hb);
      if (!header) return;
      // The header's length counts the header itself, so only the remainder is read as the plist
      // body.
      auto body = readBody(*io, header->length - kMuxHeaderSize);
      if (!body) return;
      auto message = decodePlistDict(*body);
      if (!message) return;
      {
        std::lock_guard lock(mu);
        // Recorded before any reply or override, so tests see every well-formed request, including
        // ones answered by a fault.
        muxRecords.push_back({Bytes(hb.begin(), hb.end()), *body, *message});
      }
      std::string type = stringFromAny(member(*message, "MessageType"));
      // A test override can replace the reply with raw bytes; this ends the mux conversation, and
      // with thenDevice a Connect goes on to serve the device port without the simulator's own
      // Result check.
      if (options.muxReplyOverride) {
        if (auto r = options.muxReplyOverride(*message)) {
          if (!io->write(std::span<const std::uint8_t>(r->raw))) return;
          if (r->thenDevice && type == "Connect") connectTo(std::move(io), *message);
          return;
        }
      }
      std::uint32_t tag = header->tag;
      if (type == "ListDevices") {
        Dict reply;
        if (options.withDeviceList) {
          // Junk entries from the options go first, ahead of the real Attached entries; with
          // withDeviceList off the reply is an empty dictionary.
          Array list(options.deviceListJunk.begin(), options.deviceListJunk.end());
          for (auto& d : devices) list.push_back(Value(attachedEntry(d->config)));
          reply["DeviceList"] = Value(std::move(list));
        }
        if (!muxReply(*io, tag, reply)) return;
      } else if (type == "ReadPairRecord") {
        std::string udid = stringFromAny(member(*message, "PairRecordID"));
        auto it = pairRecords.find(udid);
        const DeviceState* dev = nullptr;
        for (auto& d : devices) {
          if (d->config.udid == udid) dev = d.get();
        }
        // Any of a missing record, an unknown device or the noPairRecord fault gets Result 2 and
        // the loop goes on to the next request.
        if (it == pairRecords.end() || !dev || dev->config.faults.noPairRecord) {
          if (!muxReply(*io, tag, result(2))) return;
          continue;
        }
        // A copy is edited so pairRecordOmit never alters the stored record that pairRecord()
        // returns.
        Dict record = it->second;
        for (const auto& k : dev->config.faults.pairRecordOmit) record.erase(k);
        auto data = encodePlistBinary(Value(record));
        if (!data || !muxReply(*io, tag, Dict{{"PairRecordData", Value(*data)}})) return;
      } else if (type == "ReadBUID") {
        if (!muxReply(*io, tag, Dict{{"BUID", Value(systemBUID)}})) return;
      } else if (type == "Listen") {
        // Listen replies with Result 0, then sends one Attached per device, then only drains input
        // until the client closes or the read fails.
        if (!muxReply(*io, tag, result(0))) return;
        for (auto& d : devices) {
          if (!muxReply(*io, 0, attachedEntry(d->config))) return;
        }
        std::uint8_t sink[256];
        while (io->read(sink)) {
        }
        return;
      } else if (type == "Connect") {
        // Connect hands the connection over: whatever connectTo does, this mux session ends.
        connectTo(std::move(io), *message, tag);
        return;
      } else {
        if (!muxReply(*io, tag, result(1))) return;
      }
    }
  }

  // Answers a "Connect" and, when it succeeds, serves the device port on |io|.
  void connectTo(net::ConnPtr io, const Dict& message, std::optional<std::uint32_t> replyTag = std::nullopt) {
    // Reads DeviceID and PortNumber; intFromAny is given a null pointer when a key is absent.
    std::int64_t number = intFromAny(member(message, "DeviceID"));
    auto swapped = static_cast<int>(intFromAny(member(message, "PortNumber")));
    // The port arrives byte-swapped: PortNumber 32498 (0x7EF2) becomes 0xF27E, 62078, the lockdown
    // port.
    int port = ((swapped & 0xFF) << 8) | ((swapped >> 8) & 0xFF);
    DeviceState* dev = deviceByNumber(number);
    if (replyTag) {
      int refusal = 0;
      if (!dev) {
        refusal = 2;
      } else {
        const auto& f = dev->config.faults;
        std::lock_guard lock(mu);
        // A port is known if it is lockdown, a service started and not yet connected, a configured
        // TCP port or an echo port; an unknown port and a refusal fault both give 3.
        bool known = port == kLockdownPort || dev->pending.count(port) || dev->config.tcpPorts.count(port) ||
                     dev->config.echoPorts.count(port);
        if (!known || f.refuseAllConnects || f.refusedPorts.count(port)) refusal = 3;
      }
      // The Result is sent even for a refusal; the connection is then dropped when io goes out of
      // scope.
      if (!muxReply(*io, *replyTag, result(refusal)) || refusal != 0) return;
    }
    if (!dev) return;
    if (port == kLockdownPort) return serveLockdown(std::move(io), *dev);
    std::optional<PendingService> service;
    {
      std::lock_guard lock(mu);
      if (auto it = dev->pending.find(port); it != dev->pending.end()) {
        service = it->second;
        // Erasing under the lock means two Connects racing for the same port cannot both get the
        // service; the second finds it gone and, unless the port is also a TCP or echo port, is
        // dropped.
        dev->pending.erase(it);  // a started service takes one connection
      }
    }
    if (service) return serveService(std::move(io), *dev, *service);
    if (auto it = dev->config.tcpPorts.find(port); it != dev->config.tcpPorts.end()) {
      relay(std::move(io), it->second);
    } else if (dev->config.echoPorts.count(port)) {
      echo(*io);
    }
  }

  // The echo service: every byte read goes back as it arrives, until the client closes.
  static void echo(net::Conn& io) {
    // Each read of up to 64 KiB is written back before the next read.
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = io.read(buf);
      if (!n || !io.write(std::span<const std::uint8_t>(buf.data(), *n))) return;
    }
  }

  // -- TLS -------------------------------------------------------------------

  Result<net::ConnPtr> upgrade(net::ConnPtr io, const std::string& service, SimTLSFault fault) {
    // Wraps io in server-side TLS according to fault, records the outcome either way, and returns
    // the TLS connection or the error; the caller stops serving on error.
    RecordedHandshake rec;
    rec.service = service;
    Result<net::ConnPtr> out = Error("no handshake");
    if (fault == SimTLSFault::closeInHandshake) {
      std::uint8_t hello[64];
      (void)io->read(hello);  // take part of the ClientHello, then hang up
      io->close();
      rec.error = "closed during the handshake";
      out = Error("simulated device closed during the TLS handshake", ErrorKind::closed);
    } else {
      SimTLSServer& server = fault == SimTLSFault::untrustedCertificate ? *tlsStray
                             : fault == SimTLSFault::onlyTLS13          ? *tlsOnly13
                                                                        : *tlsGood;
      auto tls = server.accept(std::move(io), rec);
      out = std::move(tls);
    }
    if (!out) logf("devicesim: TLS handshake for {} failed: {}", service, out.error().message());
    std::lock_guard lock(mu);
    // Recorded for success and failure alike; the notify wakes waitHandshakes.
    handshakeRecords.push_back(rec);
    cv.notify_all();
    return out;
  }

  // -- lockdownd -------------------------------------------------------------

  void record(const DeviceState& dev, const std::string& service, bool tls, ServiceFrameIn& f) {
    // Stores the raw frame and decoded message along with the device number, service name and
    // whether TLS was active when the frame was read.
    std::lock_guard lock(mu);
    serviceRecords.push_back({dev.config.deviceNumber, service, tls, f.frame, f.message});
  }

  // A getValueReply fault is returned as the whole reply, Request key included or not. Otherwise
  // the Domain selects the dictionary and the Key selects one value; with no Key the whole
  // dictionary is returned. For the example device, Key "ProductVersion" alone gives "17.2".
  Dict getValue(const DeviceState& dev, const Dict& req) {
    const auto& c = dev.config;
    if (c.faults.getValueReply) return *c.faults.getValueReply;
    std::string domain = stringFromAny(member(req, "Domain"));
    std::string key = stringFromAny(member(req, "Key"));
    Dict reply{{"Request", Value("GetValue")}};
    if (!domain.empty()) reply["Domain"] = Value(domain);
    if (!key.empty()) reply["Key"] = Value(key);
    const Dict* source = &c.values;
    if (!domain.empty()) {
      auto it = c.domains.find(domain);
      // An unknown domain gives MissingValue even when no Key was asked for.
      if (it == c.domains.end()) {
        reply["Error"] = Value("MissingValue");
        return reply;
      }
      source = &it->second;
    }
    if (key.empty()) {
      reply["Value"] = Value(*source);
    } else if (auto it = source->find(key); it != source->end()) {
      reply["Value"] = it->second;
    } else {
      reply["Error"] = Value("MissingValue");
    }
    return reply;
  }

  // Serves lockdown requests one frame at a time on io, answering each with a plist frame;
  // StartSession can switch io to TLS for the rest of the loop.
  void serveLockdown(net::ConnPtr io, DeviceState& dev) {
    const SimDevice& c = dev.config;
    bool tls = false;
    for (;;) {
      auto in = readServiceFrame(*io);
      if (!in) return;
      record(dev, "lockdown", tls, *in);
      // The reply delay is applied after recording, so tests see the request before the reply is
      // held back.
      pause(c.faults.replyDelay);
      const Dict& req = in->message;
      std::string request = stringFromAny(member(req, "Request"));
      // Each reply starts by echoing the Request name; GetValue replaces the whole reply with its
      // own dictionary.
      Dict reply{{"Request", Value(request)}};
      bool upgradeNow = false, endAfter = false;
      if (request == "QueryType") {
        reply["Type"] = Value("com.apple.mobile.lockdown");
      } else if (request == "GetValue") {
        reply = getValue(dev, req);
      } else if (request == "StartSession") {
        if (!c.faults.startSessionError.empty()) {
          reply["Error"] = Value(c.faults.startSessionError);
        } else if (stringFromAny(member(req, "HostID")) != hostID) {
          reply["Error"] = Value("InvalidHostID");
        } else {
          reply["EnableSessionSSL"] = Value(c.sessionTLS);
          reply["SessionID"] = Value(randomUUID());
          // The upgrade happens only after this plaintext reply has been sent.
          upgradeNow = c.sessionTLS;
        }
      } else if (request == "StopSession") {
        // The client leaves TLS after this reply; the simulator ends the connection then.
        endAfter = tls;
      } else if (request == "StartService") {
        std::string name = stringFromAny(member(req, "Service"));
        reply["Service"] = Value(name);
        auto tcp = c.tcpServices.find(name);
        if (!c.faults.startServiceError.empty()) {
          reply["Error"] = Value(c.faults.startServiceError);
        } else if (name != kInstallationProxy && tcp == c.tcpServices.end()) {
          reply["Error"] = Value("InvalidService");
        } else {
          std::lock_guard lock(mu);
          // Ports come from a per-device counter starting at 49152; the service is bound to the
          // real port even when the fault below hides or changes the port in the reply.
          int port = dev.nextPort++;
          dev.pending[port] =
              PendingService{name, tcp == c.tcpServices.end() ? "" : tcp->second, c.serviceTLS};
          reply["Port"] = Value(port);
          reply["EnableServiceSSL"] = Value(c.serviceTLS);
          if (const auto& p = c.faults.startServicePort) {
            // A null fault value removes Port from the reply; any other value is sent in its
            // place.
            if (p->isNull()) {
              reply.erase("Port");
            } else {
              reply["Port"] = *p;
            }
          }
        }
      } else if (request == "Goodbye") {
        reply["Result"] = Value("Success");
        endAfter = true;
      } else {
        reply["Error"] = Value("InvalidRequest");
      }
      // A failed write ends the session; Goodbye, and StopSession after TLS, end it after the
      // reply.
      if (!sendServiceFrame(*io, reply)) return;
      if (endAfter) return;
      if (upgradeNow) {
        // From here on io is the TLS connection, and later frames are recorded with tls set.
        auto up = upgrade(std::move(io), "lockdown", c.faults.sessionTLS);
        if (!up) return;
        io = std::move(*up);
        tls = true;
      }
    }
  }

  // -- services --------------------------------------------------------------

  void serveService(net::ConnPtr io, DeviceState& dev, const PendingService& service) {
    // Upgrades first if the service was started with TLS, then relays to its TCP address or serves
    // the installation proxy; any other service closes at once.
    bool tls = false;
    if (service.tls) {
      auto up = upgrade(std::move(io), service.name, dev.config.faults.serviceTLS);
      if (!up) return;
      io = std::move(*up);
      tls = true;
    }
    // TCP-backed services are relayed byte for byte, so the proxy handler is only reached for
    // services with no address.
    if (!service.tcpAddress.empty()) return relay(std::move(io), service.tcpAddress);
    if (service.name == kInstallationProxy) return serveInstallationProxy(std::move(io), dev, tls);
  }

  // Returns the whole entry unless the attributes are an array; non-string attributes and keys the
  // entry lacks are skipped, so ["CFBundleIdentifier", 5, "Nope"] yields a one-key dictionary.
  static Dict project(const Dict& entry, const Value* attributes) {
    if (!attributes || !attributes->array()) return entry;
    Dict out;
    for (const Value& a : *attributes->array()) {
      const std::string* key = a.string();
      if (!key) continue;
      if (auto it = entry.find(*key); it != entry.end()) out[*key] = it->second;
    }
    return out;
  }

  // Serves installation proxy commands in a loop on io; only Browse is implemented, others get
  // UnknownCommand.
  void serveInstallationProxy(net::ConnPtr io, DeviceState& dev, bool tls) {
    const SimDevice& c = dev.config;
    const auto& f = c.faults;
    for (;;) {
      auto in = readServiceFrame(*io);
      if (!in) return;
      record(dev, std::string(kInstallationProxy), tls, *in);
      std::string command = stringFromAny(member(in->message, "Command"));
      if (command != "Browse") {
        pause(f.replyDelay);
        if (!sendServiceFrame(*io, Dict{{"Error", Value("UnknownCommand")}})) return;
        continue;
      }
      // The browseError fault replies with an error and Complete in one frame, with no batches.
      if (!f.browseError.empty()) {
        pause(f.replyDelay);
        if (!sendServiceFrame(*io, Dict{{"Error", Value(f.browseError)}, {"Status", Value("Complete")}}))
          return;
        continue;
      }
      auto frames = browseFrames(dev, member(in->message, "ClientOptions"));
      // A null result means a reply failed to encode, and the session ends.
      if (!frames) return;
      for (std::size_t k = 0; k < frames->size(); ++k) {
        pause(f.replyDelay);
        const Bytes& frame = (*frames)[k];
        // The fault ends the session just before frame k, having written the first frame.size() /
        // 2 bytes of it if browseCloseMidFrame is set; a negative value never matches.
        if (f.browseCloseAfter >= 0 && static_cast<std::size_t>(f.browseCloseAfter) == k) {
          if (f.browseCloseMidFrame)
            (void)io->write(std::span<const std::uint8_t>(frame.data(), frame.size() / 2));
          return;
        }
        if (!io->write(std::span<const std::uint8_t>(frame))) return;
      }
    }
  }

  // The framed replies of a Browse with |options|: the batches of matching apps,
  // each projected on the requested attributes, then the final "Status" reply.
  std::shared_ptr<const std::vector<Bytes>> browseFrames(DeviceState& dev, const Value* options) {
    const SimDevice& c = dev.config;
    // The cache key is the full text form of the options, so equal options share frames; absent
    // options use the empty key.
    std::string key = options ? formatValueFull(*options) : "";
    {
      std::lock_guard lock(mu);
      // A cached listing is returned directly; configs are fixed after start, so a cached entry
      // does not go stale.
      if (auto it = dev.browseFrames.find(key); it != dev.browseFrames.end()) return it->second;
    }
    std::string appType = options ? stringFromAny(options->find("ApplicationType")) : "";
    const Value* attributes = options ? options->find("ReturnAttributes") : nullptr;
    Array selected;
    for (const Dict& app : c.apps) {
      // An empty ApplicationType or "Any" selects every app; otherwise the entry's type must match
      // exactly.
      if (appType.empty() || appType == "Any" || stringFromAny(member(app, "ApplicationType")) == appType) {
        selected.push_back(Value(project(app, attributes)));
      }
    }
    std::vector<Dict> replies;
    // A browseBatch of 0 is treated as 1. With 5 apps and batch 2, batches start at index 0, 2 and
    // 4 with 2, 2 and 1 apps, and the Status frame makes 4 frames.
    std::size_t batch = std::max<std::size_t>(1, c.browseBatch);
    for (std::size_t i = 0; i < selected.size(); i += batch) {
      std::size_t n = std::min(batch, selected.size() - i);
      replies.push_back(Dict{
          {"CurrentAmount", Value(n)},
          {"CurrentIndex", Value(i)},
          {"CurrentList", Value(Array(selected.begin() + i, selected.begin() + i + n))},
          {"Status", Value("BrowsingApplications")},
          {"Total", Value(selected.size())},
      });
    }
    // This final frame is sent even when no app matched, so an empty listing is a single frame.
    replies.push_back(Dict{{"Status", Value(c.faults.completeStatus)}});
    auto frames = std::make_shared<std::vector<Bytes>>();
    for (const Dict& r : replies) {
      auto b = serviceFrameBytes(r);
      if (!b) {
        logf("devicesim: encode a Browse reply: {}", b.error().message());
        return nullptr;
      }
      frames->push_back(std::move(*b));
    }
    std::lock_guard lock(mu);
    // If another thread cached the same key first, emplace keeps that entry and it is returned
    // instead.
    return dev.browseFrames.emplace(key, std::move(frames)).first->second;
  }

  // Copies bytes both ways between |io| and the TCP address behind a device port.
  void relay(net::ConnPtr io, const std::string& address) {
    std::string host;
    std::uint16_t port = 0;
    // An unparsable address or a failed dial ends the call, dropping the device connection.
    if (!splitHostPort(address, host, port)) return;
    auto dialed = net::dialTCP(host, port, std::chrono::seconds(5));
    if (!dialed) {
      logf("devicesim: relay to {} failed: {}", address, dialed.error().message());
      return;
    }
    // The dialed connection is tracked so stop() can close it and openConnections counts it while
    // the relay runs.
    auto tcp = std::make_shared<Tracked>(this, std::shared_ptr<net::Conn>(std::move(*dialed)));
    std::shared_ptr<net::Conn> device(std::move(io));
    // Each direction copies until a read or write fails, then closes both ends; that wakes the
    // other direction's blocked read, so both pumps finish.
    auto pump = [](net::Conn& from, net::Conn& to) {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = from.read(buf);
        if (!n || !to.write(std::span<const std::uint8_t>(buf.data(), *n))) break;
      }
      from.close();
      to.close();
    };
    // One direction runs on a new worker and the other on this thread; both lambdas hold
    // shared_ptrs, so neither connection is freed while the other pump runs.
    spawn([tcp, device, pump] { pump(*tcp->conn(), *device); });
    pump(*device, *tcp->conn());
  }

  // Shuts down in an order that lets every thread finish: close all connections and the listener,
  // join the accept thread, then join the workers, and finally remove the temporary directory.
  void stop() {
    {
      std::lock_guard lock(mu);
      // A second call after the listener is reset returns at once, so the destructor's stop()
      // after an explicit stop() does nothing.
      if (stopping && !listener) return;
      stopping = true;
      // Closing the tracked connections wakes every worker blocked in a read; the notify wakes
      // pause() and the accept retry wait.
      for (auto& [p, c] : conns) c->close();
      cv.notify_all();
    }
    if (listener) listener->close();
    if (acceptThread.joinable()) acceptThread.join();
    // No new worker starts once stopping is set; join the ones there are.
    std::list<Worker> all;
    {
      std::lock_guard lock(mu);
      // The workers are taken under the lock but joined outside it, since a finishing worker's
      // Tracked destructor needs mu.
      all.splice(all.end(), workers);
    }
    for (auto& w : all) w.thread.join();
    listener.reset();
    if (!tempDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tempDir, ec);
    }
  }
};

// ---------------------------------------------------------------------------

DeviceSim::DeviceSim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // Copies these strings so the public accessors need not reach into Impl.
  socketPath_ = impl_->socketPath;
  systemBUID_ = impl_->systemBUID;
}

// Stopping here joins every thread before Impl is freed, as the accept thread holds a raw pointer
// to it.
DeviceSim::~DeviceSim() { stop(); }

void DeviceSim::stop() { impl_->stop(); }

// Builds the simulator from options and returns only once the socket is listening and the accept
// thread runs.
Result<std::unique_ptr<DeviceSim>> DeviceSim::start(SimOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Without a socket path a private temporary directory is made and the socket placed in it;
  // stop() removes that directory.
  if (impl->options.socketPath.empty()) {
    char dir[] = "/tmp/corvane-devicesim-XXXXXX";
    if (!mkdtemp(dir)) return sysError("mkdtemp", errno);
    impl->tempDir = dir;
    impl->socketPath = impl->tempDir + "/usbmuxd";
  } else {
    impl->socketPath = impl->options.socketPath;
  }
  const SimIdentity& id = simIdentity();
  for (const auto& d : impl->options.devices) {
    auto state = std::make_unique<Impl::DeviceState>();
    state->config = d;
    // Every device shares the simulator's identity certificates, HostID and SystemBUID, and only
    // the escrow bag differs.
    impl->pairRecords[d.udid] = Dict{
        {"DeviceCertificate", Value(pemBytes(id.deviceCertPem))},
        {"EscrowBag", Value(randomBytes(32))},
        {"HostCertificate", Value(pemBytes(id.hostCertPem))},
        {"HostID", Value(impl->hostID)},
        {"HostPrivateKey", Value(pemBytes(id.hostKeyPem))},
        {"RootCertificate", Value(pemBytes(id.rootCertPem))},
        {"RootPrivateKey", Value(pemBytes(id.rootKeyPem))},
        {"SystemBUID", Value(impl->systemBUID)},
        {"WiFiMACAddress", Value("a4:83:e7:12:34:56")},
    };
    impl->devices.push_back(std::move(state));
  }
  // The three servers share one root certificate; "stray" uses another certificate and key, and
  // the last is built with the final flag set.
  auto good = SimTLSServer::make(id.deviceCertPem, id.deviceKeyPem, id.rootCertPem, false);
  if (!good) return good.error();
  auto stray = SimTLSServer::make(id.strayCertPem, id.strayKeyPem, id.rootCertPem, false);
  if (!stray) return stray.error();
  auto only13 = SimTLSServer::make(id.deviceCertPem, id.deviceKeyPem, id.rootCertPem, true);
  if (!only13) return only13.error();
  impl->tlsGood = std::move(*good);
  impl->tlsStray = std::move(*stray);
  impl->tlsOnly13 = std::move(*only13);

  auto listener = net::listenUnix(impl->socketPath);
  if (!listener) {
    // A failed listen removes the temporary directory it made before returning the error.
    if (!impl->tempDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(impl->tempDir, ec);
    }
    return Error::wrap("simulated usbmuxd", listener.error());
  }
  impl->listener = std::move(*listener);
  Impl* raw = impl.get();
  // The raw pointer stays valid because the returned DeviceSim owns Impl and joins this thread in
  // stop().
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<DeviceSim>(new DeviceSim(std::move(impl)));
}

// Read without the lock because the records are fixed after start; an unknown UDID gives an empty
// dictionary.
Dict DeviceSim::pairRecord(const std::string& udid) const {
  auto it = impl_->pairRecords.find(udid);
  return it == impl_->pairRecords.end() ? Dict{} : it->second;
}

// Each of these accessors returns a snapshot copy taken under the lock, so the caller can read it
// while workers keep recording.
std::vector<RecordedMuxPacket> DeviceSim::muxRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->muxRecords;
}

std::vector<RecordedServiceMessage> DeviceSim::serviceRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->serviceRecords;
}

std::vector<RecordedHandshake> DeviceSim::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakeRecords;
}

// Returns true once at least n handshakes have been recorded, or false if limit passes first;
// upgrade() notifies after each one.
bool DeviceSim::waitHandshakes(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->handshakeRecords.size() >= n; });
}

std::size_t DeviceSim::openConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

// Returns true when every tracked connection has closed within limit; Tracked's destructor
// notifies after each removal.
bool DeviceSim::waitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->conns.empty(); });
}

}  // namespace corvane::testing
