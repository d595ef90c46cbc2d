// Finding the device's IPv6 tunnel peer and its RSD port: tunnel candidates from the host's
// interfaces, the port from the host's system log or from a scan of the peer's high ports,
// and the RSD session that combines them. The host facilities are reached through
// DiscoveryEnv so that tests can stand in for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "net/conn.hpp"
#include "net/socket.hpp"
#include "rsd/rsd_handshake.hpp"

namespace corvane::rsd {

// One possible tunnel peer.
struct tunnelCandidate {
  std::string peerAddr;  // canonical IPv6 text, no brackets, no zone
  std::string iface;
  std::int64_t mtu = 0;
  bool operator==(const tunnelCandidate&) const = default;
};

// A successful port probe.
struct probeResult {
  std::int64_t port = 0;
};

// One host interface as the candidate search sees it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool pointToPoint = false;
  std::int64_t mtu = 0;
  // Addresses as "address/prefix-length" text; nullopt when they could not be listed.
  std::optional<std::vector<std::string>> addresses;
};

// The host's interfaces (getifaddrs). Errors name the failing call.
Result<std::vector<NetInterface>> listHostInterfaces();

// Runs the system-log query |argv| within |limit| and returns its output; any failure
// (cannot start, non-zero exit, stopped at the limit) is an error.
Result<std::string> runLogCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// What discovery uses of the host, with the time limits of each step.
struct DiscoveryEnv {
  std::function<Result<std::vector<NetInterface>>()> listInterfaces = listHostInterfaces;
  std::function<Result<std::string>(const std::vector<std::string>&, std::chrono::milliseconds)> runLog =
      runLogCommand;
  // Connects by TCP to |host| (an IPv6 or IPv4 literal) and |port| within |timeout|.
  std::function<Result<net::ConnPtr>(std::string_view host, std::uint16_t port,
                                     std::chrono::milliseconds timeout)>
      dial = net::dialTCP;
  std::chrono::milliseconds logLimit{15000};
  std::chrono::milliseconds scanConnectTimeout{500};
  std::chrono::milliseconds handshakeConnectTimeout{3000};
  std::chrono::milliseconds handshakeDeadline{5000};
  std::chrono::milliseconds probeConnectTimeout{2000};
  std::chrono::milliseconds probeDeadline{3000};
  std::uint16_t scanFirstPort = 49152;
  std::uint16_t scanLastPort = 65535;
  int scanParallel = 64;
  // When set, the scan starts no probe after it, and a probe that connects after it is
  // closed at once and not reported; the scan returns once its probes have ended.
  net::TimePoint scanDeadline = net::kNoDeadline;
};

// The environment of the running host: its interfaces, the "log" command and TCP.
DiscoveryEnv hostDiscoveryEnv();

// Up, point-to-point interfaces named "utun*" holding an fd00::/8 address give a candidate
// whose peer is that address's /64 with interface identifier ::1; sorted by MTU, largest
// first, in found order otherwise. Errors: "failed to list interfaces: %w",
// "no iOS 17 tunnel found (checked %d addresses on utun interfaces)".
Result<std::vector<tunnelCandidate>> discoverTunnelCandidates(const DiscoveryEnv& env = hostDiscoveryEnv());

// The RSD port from the system log for |udid|, trying the windows 5m, 30m and 6h.
// Errors: "no UDID provided for RSD port discovery", "no RSD port found in logs for UDID %s".
Result<std::int64_t> discoverRSDPortFromLogs(std::string_view udid,
                                             const DiscoveryEnv& env = hostDiscoveryEnv());

// The ports of |peer| in the scan range that accept a TCP connection, in the order their
// probes succeeded. Every port is tried once, at most env.scanParallel at a time; each
// connection is closed at once. A probe that connected to itself (local and remote endpoint
// the same, as a loopback connect whose source port equals its target port does) found no
// listener and is not reported. Never an error.
std::vector<std::int64_t> scanTunnelPorts(std::string_view peer,
                                          const DiscoveryEnv& env = hostDiscoveryEnv());

// The first open port of |peer| that answers the modern RSD handshake.
// Error: "no RSD port found by probing (checked %d open ports)".
Result<std::int64_t> discoverRSDPortByProbing(std::string_view peer,
                                              const DiscoveryEnv& env = hostDiscoveryEnv());

// An open connection to the first port of |peer| (port 62078 skipped) that answers
// "+$QStartNoAckMode#b0" with "OK" or "$"; its reply (up to 64 bytes) has been consumed and
// its deadline cleared. Error: "no debugproxy found via GDB RSP probe (%d ports checked)".
Result<net::ConnPtr> probeDebugproxyOnTunnel(std::string_view peer,
                                             const DiscoveryEnv& env = hostDiscoveryEnv());

// A handshake that worked, and which variant it took.
struct VariantHandshake {
  std::string_view variant;  // "modern" or "legacy"
  HandshakeResult result;
};

// Tries the handshake variants in order on |host|:|port|, each on a connection of its own
// (connect within env.handshakeConnectTimeout, deadline env.handshakeDeadline, closed after
// the handshake whatever the outcome). A failure whose text holds "RST_STREAM" or "GOAWAY"
// moves to the next variant; any other ends the attempt. Errors: "connect to %s: %w" or the
// last variant's failure.
Result<VariantHandshake> rsdHandshakeWithFallback(std::string_view host, std::uint16_t port,
                                                  const DiscoveryEnv& env = hostDiscoveryEnv());

// Candidates, then the port from the log, then the handshake on each candidate in turn; a
// session whose device identifier differs from a non-empty |udid| is passed over.
// Errors: "tunnel discovery: %w", "RSD port discovery: %w", "no RSD session found: %w".
Result<rsdSession> discoverRSDSession(std::string_view udid, const DiscoveryEnv& env = hostDiscoveryEnv());

}  // namespace corvane::rsd
