/*
 * Finds a device's RSD service through an IPv6 tunnel interface on this host. discoverRSDSession
 * drives the process: it lists up, point-to-point utun interfaces and derives a peer address from
 * each suitable local address. It then reads the RSD port for the UDID from the system log and
 * tries the handshake on each peer, modern variant first, until one answers for the expected
 * device. Interface listing, the log command, dialing, timeouts and the scan range all come
 * through a DiscoveryEnv. scanTunnelPorts probes a port range with parallel threads sharing one
 * counter, and it feeds the probing fallbacks for the RSD port and for the GDB remote debugproxy.
 */
#include "rsd/rsd_tunnel.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "gdb/gdb_packet.hpp"
#include "platform/process.hpp"

namespace corvane::rsd {

namespace {

constexpr std::uint16_t kLockdownPort = 62078;
constexpr std::string_view kLogMarker = "Creating RSD backend client device for server port ";

int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

std::int64_t interfaceMtu(const std::string& name) {
  // Returns 0 when either the socket or the SIOCGIFMTU query fails, so an interface with an
  // unknown MTU sorts after any positive MTU among candidates.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  // At most IFNAMSIZ-1 characters are copied into the zeroed request, so the name stays
  // terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  std::int64_t mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

// Parses "address/prefix" into the 16 bytes of an IPv6 address; nullopt when the text is
// no address, and an empty array marker (is4 = true) for IPv4 and IPv4-mapped addresses.
struct ParsedAddress {
  bool is4 = false;
  in6_addr addr{};
};
std::optional<ParsedAddress> parseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, slash));
  std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 ||
      !std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // The prefix has one to three digits, so stoi cannot overflow; the bound that depends on the
  // address family is checked below.
  int bits = std::stoi(std::string(prefix));
  ParsedAddress out;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // For IPv4 the address bytes are not kept; only is4 is set.
    if (bits > 32) return std::nullopt;
    out.is4 = true;
    return out;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &out.addr) != 1 || bits > 128) return std::nullopt;
  out.is4 = IN6_IS_ADDR_V4MAPPED(&out.addr);
  return out;
}

std::string ipv6Text(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

std::string logPredicate(std::string_view udid) {
  return fmt::format(
      "process == \"remotepairingd\" AND eventMessage CONTAINS \"{}\" AND eventMessage CONTAINS \"Creating "
      "RSD "
      "backend client device for server port\"",
      udid);
}

// The digits of every "...server port (\d+)" match, in order.
std::vector<std::string_view> logPortMatches(std::string_view out) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  // Scanning resumes just past each marker, so a marker followed by no digits is skipped and later
  // matches are still found.
  while ((at = out.find(kLogMarker, at)) != std::string_view::npos) {
    std::size_t start = at + kLogMarker.size(), end = start;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    if (end > start) found.push_back(out.substr(start, end - start));
    at = start;
  }
  return found;
}

// A TCP port number from decimal digits; nullopt when it is none.
std::optional<std::int64_t> portNumber(std::string_view digits) {
  // Allowing at most five digits keeps the sum small before the 1 to 65535 check; the digits only
  // ever come from logPortMatches.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

// Whether |c| is a TCP self-connection: when the peer is one of this host's addresses and the
// port is free, a connect whose source port happens to equal the target port meets itself
// (simultaneous open) and succeeds with no listener there. Such a probe found no open port.
// Only IP endpoints ("host:port") count; other connections (a Unix socket pair shows "@" at
// both ends) are never self-connections.
bool connectedToItself(const net::Conn& c) {
  std::string local = c.localAddress();
  auto colon = local.rfind(':');
  // An empty port after the colon also fails this test, because all_of over no characters would
  // otherwise pass.
  if (colon == std::string::npos || colon + 1 == local.size() ||
      !std::all_of(local.begin() + colon + 1, local.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  // Identical text for both ends, meaning the same host and the same port, marks a
  // self-connection.
  return local == c.remoteAddress();
}

}  // namespace

DiscoveryEnv hostDiscoveryEnv() { return DiscoveryEnv{}; }

Result<std::vector<NetInterface>> listHostInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return sysError("getifaddrs", errno);
  std::vector<NetInterface> out;
  std::map<std::string, std::size_t> index;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    std::string name = a->ifa_name ? a->ifa_name : "";
    // Each interface name gets one entry, in first-seen order; later getifaddrs records with the
    // same name only add addresses.
    auto [it, added] = index.try_emplace(name, out.size());
    if (added) {
      NetInterface ni;
      ni.name = name;
      ni.up = a->ifa_flags & IFF_UP;
      ni.pointToPoint = a->ifa_flags & IFF_POINTOPOINT;
      ni.mtu = interfaceMtu(name);
      // The address list is created even for an interface with no IP address, so such an interface
      // reports an empty list rather than none.
      ni.addresses.emplace();
      out.push_back(std::move(ni));
    }
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Each address is stored as "address/prefix", the form that parseCidr reads back.
    out[it->second].addresses->push_back(fmt::format("{}/{}", buf, prefixLength(a->ifa_netmask)));
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::string> runLogCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  platform::ProcessOptions opts;
  opts.collectOutput = true;
  opts.deadline = net::after(limit);
  auto r = platform::runProcess(argv, opts);
  if (!r) return std::move(r).error();
  return std::move(r->output);
}

Result<std::vector<tunnelCandidate>> discoverTunnelCandidates(const DiscoveryEnv& env) {
  auto ifaces = env.listInterfaces();
  if (!ifaces) return Error::wrap("failed to list interfaces", ifaces.error());
  std::vector<tunnelCandidate> found;
  int checked = 0;
  for (const auto& ni : *ifaces) {
    if (!ni.up || !ni.pointToPoint || ni.name.rfind("utun", 0) != 0 || !ni.addresses) continue;
    for (const auto& text : *ni.addresses) {
      auto a = parseCidr(text);
      if (!a || a->is4) continue;
      // |checked| counts every IPv6 address examined, including those the "fd" test below rejects,
      // and the not-found error reports it.
      ++checked;
      std::string local = ipv6Text(a->addr);
      if (local.rfind("fd", 0) != 0) continue;
      in6_addr peer{};
      // The peer keeps the first 64 bits of the local address and ends in ::1; for example, local
      // fd12:3456:789a:1::2 gives peer fd12:3456:789a:1::1.
      std::memcpy(peer.s6_addr, a->addr.s6_addr, 8);
      peer.s6_addr[15] = 1;
      tunnelCandidate c{ipv6Text(peer), ni.name, ni.mtu};
      logf("[rsd] tunnel candidate: {} on {} (local {}, MTU {})", c.peerAddr, c.iface, local, c.mtu);
      found.push_back(std::move(c));
    }
  }
  if (found.empty()) {
    return errorf(ErrorKind::notFound, "no iOS 17 tunnel found (checked {} addresses on utun interfaces)",
                  checked);
  }
  // Larger MTU comes first, and the stable sort keeps interface and address order among equal
  // MTUs.
  std::stable_sort(found.begin(), found.end(),
                   [](const tunnelCandidate& a, const tunnelCandidate& b) { return a.mtu > b.mtu; });
  return found;
}

Result<std::int64_t> discoverRSDPortFromLogs(std::string_view udid, const DiscoveryEnv& env) {
  if (udid.empty()) return Error("no UDID provided for RSD port discovery", ErrorKind::invalidArgument);
  // The windows widen from "5m" to "6h"; a failed log run, no match, or an invalid port number
  // each move on to the next window.
  for (std::string_view window : {"5m", "30m", "6h"}) {
    std::vector<std::string> argv{
        "log",     "show",   "--last", std::string(window), "--predicate", logPredicate(udid),
        "--style", "compact"};
    auto out = env.runLog(argv, env.logLimit);
    if (!out) continue;
    auto matches = logPortMatches(*out);
    if (matches.empty()) continue;
    // The last match in the output is used, and the count in the log line is that window's number
    // of matches.
    auto port = portNumber(matches.back());
    if (!port) continue;
    logf("[rsd] discovered RSD port {} for device {} from logs (window={}, {} entries)", *port, udid, window,
         matches.size());
    return *port;
  }
  return errorf(ErrorKind::notFound, "no RSD port found in logs for UDID {}", udid);
}

std::vector<std::int64_t> scanTunnelPorts(std::string_view peer, const DiscoveryEnv& env) {
  const std::string host(peer);
  // Workers claim ports with fetch_add, so each port in the range is probed by at most one worker.
  std::atomic<std::uint32_t> next{env.scanFirstPort};
  const std::uint32_t last = env.scanLastPort;
  std::mutex mu;
  std::vector<std::int64_t> open;  // GUARDED_BY(mu), in the order the probes succeeded
  auto worker = [&] {
    for (;;) {
      // The deadline is checked before each claim, so ports still unclaimed when it passes are
      // never probed.
      if (net::Clock::now() >= env.scanDeadline) return;
      std::uint32_t port = next.fetch_add(1);
      if (port > last) return;
      auto conn = env.dial(host, static_cast<std::uint16_t>(port), env.scanConnectTimeout);
      if (!conn) continue;
      // A self-connection counts as no listener, so it is dropped after being closed.
      const bool self = connectedToItself(**conn);
      (*conn)->close();
      if (self) continue;
      // A probe that connected after the caller's deadline is closed and not reported.
      if (net::Clock::now() >= env.scanDeadline) return;
      std::lock_guard lock(mu);
      open.push_back(port);
    }
  };
  const int total = env.scanLastPort >= env.scanFirstPort ? env.scanLastPort - env.scanFirstPort + 1 : 0;
  // At least one worker runs even for an empty range; it claims the first port, finds it past
  // |last| and returns.
  const int workers = std::max(1, std::min(env.scanParallel, total));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (int i = 0; i < workers; ++i) threads.emplace_back(worker);
  // Joining before the return is required, because the workers capture |next|, |mu|, |open| and
  // |host| by reference.
  for (auto& t : threads) t.join();
  return open;
}

Result<std::int64_t> discoverRSDPortByProbing(std::string_view peer, const DiscoveryEnv& env) {
  logf("[rsd] probing tunnel peer {} for RSD port...", peer);
  auto ports = scanTunnelPorts(peer, env);
  logf("[rsd] found {} open ports on tunnel peer", ports.size());
  // Only the modern handshake is tried here, on each open port in scan order; the first success
  // wins, and every connection is closed before the next port is tried.
  for (std::int64_t port : ports) {
    auto conn = env.dial(peer, static_cast<std::uint16_t>(port), env.handshakeConnectTimeout);
    if (!conn) continue;
    (*conn)->setDeadline(net::after(env.handshakeDeadline));
    auto r = rsdHandshake(**conn);
    (*conn)->close();
    if (r) {
      logf("[rsd] found RSD on port {} via probing", port);
      return port;
    }
  }
  return errorf(ErrorKind::notFound, "no RSD port found by probing (checked {} open ports)", ports.size());
}

Result<net::ConnPtr> probeDebugproxyOnTunnel(std::string_view peer, const DiscoveryEnv& env) {
  logf("[rsd] probing tunnel peer {} for debugproxy via GDB RSP...", peer);
  auto ports = scanTunnelPorts(peer, env);
  logf("[rsd] probing {} open ports for GDB RSP debugproxy", ports.size());
  // The probe is "+" followed by the QStartNoAckMode packet; a first read of up to 64 bytes that
  // contains "OK" or a '$' marks a GDB RSP endpoint.
  std::string probe = "+";
  probe += gdb::gdbEncodePacket("QStartNoAckMode");
  for (std::int64_t port : ports) {
    if (port == kLockdownPort) continue;
    auto conn = env.dial(peer, static_cast<std::uint16_t>(port), env.probeConnectTimeout);
    if (!conn) continue;
    net::Conn& c = **conn;
    c.setDeadline(net::after(env.probeDeadline));
    if (!c.write(probe)) continue;  // the ConnPtr closes it
    std::uint8_t buf[64];
    auto n = c.read(buf);
    if (!n || *n == 0) continue;
    std::string_view got(reinterpret_cast<const char*>(buf), *n);
    if (got.find("OK") != std::string_view::npos || got.find('$') != std::string_view::npos) {
      logf("[rsd] found debugproxy on port {} via GDB RSP probe", port);
      // The probe deadline is cleared before the caller takes ownership of the open connection.
      c.setDeadline(net::kNoDeadline);
      return std::move(*conn);
    }
  }
  return errorf(ErrorKind::notFound, "no debugproxy found via GDB RSP probe ({} ports checked)",
                ports.size());
}

Result<VariantHandshake> rsdHandshakeWithFallback(std::string_view host, std::uint16_t port,
                                                  const DiscoveryEnv& env) {
  std::optional<Error> last;
  for (const auto& variant : kHandshakeVariants) {
    // Each variant gets a new connection because the previous attempt closed its own; a connect
    // failure returns at once without trying the next variant.
    auto conn = env.dial(host, port, env.handshakeConnectTimeout);
    if (!conn) return Error::wrap(fmt::format("connect to {}", net::joinHostPort(host, port)), conn.error());
    (*conn)->setDeadline(net::after(env.handshakeDeadline));
    auto r = variant.run(**conn);
    (*conn)->close();
    if (r) return VariantHandshake{variant.name, std::move(*r)};
    last = r.error();
    // Only a refused-stream error moves on to the legacy variant, and any other error is returned
    // as is. |last| is always set when the loop ends, since every pass either returns or stores an
    // error.
    if (!handshakeRefusedStream(*last)) break;
  }
  return *last;
}

Result<rsdSession> discoverRSDSession(std::string_view udid, const DiscoveryEnv& env) {
  auto candidates = discoverTunnelCandidates(env);
  if (!candidates) return Error::wrap("tunnel discovery", candidates.error());
  // The single port found in the logs is used for every candidate.
  auto port = discoverRSDPortFromLogs(udid, env);
  if (!port) return Error::wrap("RSD port discovery", port.error());
  std::optional<Error> last;
  for (const auto& c : *candidates) {
    auto r = rsdHandshakeWithFallback(c.peerAddr, static_cast<std::uint16_t>(*port), env);
    if (!r) {
      last = r.error();
      continue;
    }
    const std::string& got = r->result.udid;
    // A UDID mismatch records an error and moves on to the next candidate, while an empty UDID
    // from the device is accepted.
    if (!udid.empty() && !got.empty() && got != udid) {
      last = errorf(ErrorKind::notFound, "tunnel leads to device {}, not {}", got, udid);
      continue;
    }
    logf("[rsd] session discovered via {} protocol on {}", r->variant, c.peerAddr);
    return rsdSession{c.peerAddr, std::move(r->result.services), got};
  }
  // candidates is never empty here, so |last| holds the error from the last candidate tried.
  return Error::wrap("no RSD session found", *last);
}

}  // namespace corvane::rsd
