// DeviceSim: a simulated usbmuxd with attached iOS devices, for tests and tools.
//
// It serves usbmuxd on a Unix socket (ListDevices, ReadPairRecord, ReadBUID,
// Connect, Listen), keeps a pair record per device with real certificates, and
// behind each device's ports runs lockdownd (port 62078: QueryType, GetValue,
// StartSession with the TLS upgrade, StopSession, StartService, Goodbye) and the
// services lockdownd starts (installation_proxy's Browse, or a TCP address a
// real program listens on). Faults can be injected per device. Every request it
// receives is recorded so tests can check it byte for byte.
//
// The simulator runs its own threads; the destructor closes the socket and every
// connection and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/value.hpp"
#include "net/conn.hpp"
#include "net/socket.hpp"

namespace corvane::testing {

// How a simulated TLS handshake goes wrong.
enum class SimTLSFault {
  none,
  closeInHandshake,      // the device closes the connection instead of answering the ClientHello
  untrustedCertificate,  // the device presents a certificate that does not lead to the pair record's root
  onlyTLS13,             // the device speaks TLS 1.3 only
};

struct SimFaults {
  bool refuseAllConnects = false;    // every "Connect" gets "Number" 3
  std::set<int> refusedPorts;        // "Connect" to these device ports gets "Number" 3
  std::string startSessionError;     // StartSession answered with this "Error"
  std::string startServiceError;     // StartService answered with this "Error"
  std::string browseError;           // Browse answered with this "Error" (as its first reply)
  int browseCloseAfter = -1;         // close the service after this many batches, before "Complete"
  bool browseCloseMidFrame = false;  // with browseCloseAfter: send half of the next reply first
  SimTLSFault sessionTLS = SimTLSFault::none;
  SimTLSFault serviceTLS = SimTLSFault::none;
  std::chrono::milliseconds replyDelay{0};  // before each lockdownd and service reply
  std::optional<Dict> getValueReply;        // replaces every GetValue reply
  std::optional<Value> startServicePort;    // replaces StartService's "Port" (null: leaves it out)
  std::string completeStatus = "Complete";  // the "Status" of Browse's last reply
  std::vector<std::string> pairRecordOmit;  // keys left out of the pair record
  bool noPairRecord = false;                // ReadPairRecord answers "Number" 2
};

struct SimDevice {
  std::int64_t deviceNumber = 1;
  std::string udid = "00008030-001A2B3C4D5E6F70";
  std::string connectionType = "USB";  // "USB" or "Network"
  std::int64_t productID = 0x12a8;
  bool withProperties = true;                      // false: the list entry has no "Properties"
  Dict values;                                     // GetValue without a domain
  std::map<std::string, Dict> domains;             // GetValue with a "Domain"
  std::vector<Dict> apps;                          // installation_proxy entries
  std::size_t browseBatch = 2;                     // entries per "BrowsingApplications" reply
  bool sessionTLS = true;                          // StartSession's "EnableSessionSSL"
  bool serviceTLS = true;                          // StartService's "EnableServiceSSL"
  std::map<std::string, std::string> tcpServices;  // service name -> "host:port" that serves it
  std::map<int, std::string> tcpPorts;             // device port -> "host:port" behind it
  std::set<int> echoPorts;                         // device ports whose service sends every byte back
  SimFaults faults;
};

// A device with realistic values and a few apps.
SimDevice exampleDevice(std::int64_t deviceNumber = 1, std::string udid = "00008030-001A2B3C4D5E6F70");

// |count| installation_proxy entries as a device lists them when asked for every
// attribute (identifiers, names, versions, URL types, paths, entitlements, signer,
// device family...), about 2 KiB each in XML; a tenth are system apps. The same
// |count| always gives the same entries.
std::vector<Dict> realisticApps(std::size_t count);

// One raw reply a test wants usbmuxd to send instead of its own.
struct SimMuxReply {
  Bytes raw;                // sent as it is
  bool thenDevice = false;  // after a "Connect": go on serving the device port
};
// A usbmuxd packet of |body| with the given header fields (|length| 0: the right one).
Bytes simMuxPacket(const Dict& body, std::uint32_t version = 1, std::uint32_t type = 8, std::uint32_t tag = 1,
                   std::uint32_t length = 0);

struct SimOptions {
  std::vector<SimDevice> devices;
  std::string socketPath;  // empty: "usbmuxd" in a fresh temporary directory
  // Consulted for every usbmuxd request; a reply it returns replaces the simulator's.
  std::function<std::optional<SimMuxReply>(const Dict& request)> muxReplyOverride;
  // When false, the device list reply has no "DeviceList" at all.
  bool withDeviceList = true;
  // Extra non-dictionary elements at the front of "DeviceList".
  std::vector<Value> deviceListJunk;
};

// The certificates and keys of the simulated pair records, made once per process.
struct SimIdentity {
  std::string rootCertPem, rootKeyPem;
  std::string hostCertPem, hostKeyPem;
  std::string deviceCertPem, deviceKeyPem;
  std::string strayCertPem, strayKeyPem;  // self-signed, unrelated to the root
};
const SimIdentity& simIdentity();

struct RecordedMuxPacket {
  Bytes header;  // the 16 header bytes as received
  Bytes body;    // the body bytes as received
  Dict message;
};
struct RecordedServiceMessage {
  std::int64_t deviceNumber = 0;
  std::string service;  // "lockdown" or the started service's name
  bool overTLS = false;
  Bytes frame;  // length prefix and body as received (after TLS)
  Dict message;
};
struct RecordedHandshake {
  std::string service;        // "lockdown" or the service's name
  std::string version;        // "TLSv1.2", "TLSv1.3", or "" when it failed
  std::string clientSubject;  // the client certificate's subject ("" when none)
  std::string error;          // why it failed
};

class DeviceSim {
 public:
  static Result<std::unique_ptr<DeviceSim>> start(SimOptions options);
  ~DeviceSim();
  DeviceSim(const DeviceSim&) = delete;
  DeviceSim& operator=(const DeviceSim&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  // The USBMUXD_SOCKET_ADDRESS value that points clients here.
  std::string address() const { return "UNIX:" + socketPath_; }

  // The pair record usbmuxd hands out for |udid| (before any fault removes keys).
  Dict pairRecord(const std::string& udid) const;
  std::string systemBUID() const { return systemBUID_; }

  std::vector<RecordedMuxPacket> muxRequests() const;
  std::vector<RecordedServiceMessage> serviceRequests() const;  // lockdownd and services
  std::vector<RecordedHandshake> handshakes() const;
  // Waits until |n| handshakes have ended at the simulator's side (the client's
  // side may finish first).
  bool waitHandshakes(std::size_t n, std::chrono::milliseconds limit) const;
  // Connections the simulator holds open right now.
  std::size_t openConnections() const;
  // Waits until the simulator holds no connection (the client closed them all).
  bool waitIdle(std::chrono::milliseconds limit) const;

  // Stops serving: closes the socket and every connection, joins every thread.
  void stop();

 private:
  struct Impl;
  explicit DeviceSim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string socketPath_;
  std::string systemBUID_;
};

}  // namespace corvane::testing
