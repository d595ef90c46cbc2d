/*
 * Tests the iOS tunnel and RSD discovery steps: finding tunnel candidates among interfaces,
 * reading the RSD port from the system log, scanning tunnel ports, the handshake with its legacy
 * fallback, session discovery across candidates, and the RSD and debugproxy probes. Every step
 * takes a DiscoveryEnv, so each test swaps in fakes for its hooks (listInterfaces, runLog, dial)
 * and sets its deadlines and port range. Some fakes return canned results. Others send connections
 * to real loopback listeners or to RsdSimServer, so the real network code still runs.
 */
#include "rsd/rsd_tunnel.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "gdb/pair_conn.hpp"
#include "net/socket.hpp"
#include "support/rsd_sim.hpp"

namespace corvane::rsd {
namespace {

using namespace std::chrono_literals;
using testing::RsdModernAnswer;
using testing::RsdSimConfig;
using testing::RsdSimServer;

// Captures a copy of the list, so the returned environment can outlive the caller's vector.
DiscoveryEnv envWithInterfaces(std::vector<NetInterface> ifaces) {
  DiscoveryEnv env;
  env.listInterfaces = [ifaces] { return Result<std::vector<NetInterface>>(ifaces); };
  return env;
}

// Defaults describe a usable tunnel interface: up, point-to-point, with an MTU of 1500.
NetInterface iface(std::string name, std::vector<std::string> addrs, std::int64_t mtu = 1500, bool up = true,
                   bool p2p = true) {
  return NetInterface{std::move(name), up, p2p, mtu, std::move(addrs)};
}

// The peer address keeps only the /64 prefix and sets the host part to 1, so
// "fd12:3456:789a:1::2/64" gives "fd12:3456:789a:1::1". Candidates come largest MTU first, and
// equal MTUs keep the order the interfaces were listed in. When nothing qualifies, the error
// counts only the addresses it checked on qualifying utun interfaces. So in the fourth case the fd
// addresses on excluded interfaces count as zero.
TEST(DiscoverTunnelCandidates, Table) {
  struct Case {
    const char* name;
    std::vector<NetInterface> ifaces;
    std::vector<tunnelCandidate> want;
    std::string wantError;
  } cases[] = {
      {"fd address and link-local",
       {iface("utun3", {"fd12:3456:789a:1::2/64", "fe80::1/64"})},
       {{"fd12:3456:789a:1::1", "utun3", 1500}},
       ""},
      {"peer keeps only the /64 prefix",
       {iface("utun0", {"fd00::abcd:1234:5678:9abc/64"}, 16000)},
       {{"fd00::1", "utun0", 16000}},
       ""},
      {"largest MTU first, equal MTU in found order",
       {iface("utun1", {"fd01::2/64"}, 1500), iface("utun2", {"fd02::2/64"}, 16000),
        iface("utun4", {"fd04::2/64"}, 1500)},
       {{"fd02::1", "utun2", 16000}, {"fd01::1", "utun1", 1500}, {"fd04::1", "utun4", 1500}},
       ""},
      {"not point-to-point, other name, down, unlistable",
       {iface("utun1", {"fd01::2/64"}, 1500, true, false), iface("eth0", {"fd01::2/64"}),
        iface("utun2", {"fd02::2/64"}, 1500, false), NetInterface{"utun5", true, true, 1500, std::nullopt}},
       {},
       "no iOS 17 tunnel found (checked 0 addresses on utun interfaces)"},
      {"IPv4, mapped and unparsable are not counted",
       {iface("utun1",
              {"10.0.0.1/24", "::ffff:10.0.0.1/96", "bogus", "fe80::1", "fe80::1/64", "2001:db8::5/64"})},
       {},
       "no iOS 17 tunnel found (checked 2 addresses on utun interfaces)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = discoverTunnelCandidates(envWithInterfaces(c.ifaces));
    // An error case must fail with exactly this message and is never compared against a candidate
    // list.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(DiscoverTunnelCandidates, ListingFailureIsWrapped) {
  DiscoveryEnv env;
  // A listing failure is wrapped with a prefix, and the system error text (strerror of EMFILE) is
  // kept.
  env.listInterfaces = [] { return Result<std::vector<NetInterface>>(sysError("getifaddrs", EMFILE)); };
  auto r = discoverTunnelCandidates(env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to list interfaces: getifaddrs: Too many open files");
}

// Runs against the real host and expects an interface named "lo", with addresses in address/prefix
// form.
TEST(ListHostInterfaces, FindsTheLoopbackInterface) {
  auto r = listHostInterfaces();
  ASSERT_TRUE(r) << r.error().message();
  auto lo = std::find_if(r->begin(), r->end(), [](const NetInterface& n) { return n.name == "lo"; });
  ASSERT_NE(lo, r->end());
  EXPECT_TRUE(lo->up);
  EXPECT_FALSE(lo->pointToPoint);
  EXPECT_GT(lo->mtu, 0);
  ASSERT_TRUE(lo->addresses);
  EXPECT_NE(std::find(lo->addresses->begin(), lo->addresses->end(), "127.0.0.1/8"), lo->addresses->end());
}

// One recorded call to the log runner: the argument vector and the time limit it was given.
struct LogCall {
  std::vector<std::string> argv;
  std::chrono::milliseconds limit;
};

// The windows are tried in the order 5m, 30m, 6h, and the search stops at the first window that
// yields a port. Within a window the last matching line wins. A match with no digits, or a port
// above 65535, is ignored, so the search moves on to the next window. The calls field gives how
// many windows must have been run.
TEST(DiscoverRSDPortFromLogs, WindowsInOrderAndTheLastMatchWins) {
  const std::string line = "Creating RSD backend client device for server port ";
  struct Case {
    const char* name;
    std::map<std::string, Result<std::string>> byWindow;
    std::int64_t want;
    int calls;
  } cases[] = {
      {"first window", {{"5m", line + "58783\n"}}, 58783, 1},
      {"later line of two", {{"5m", "x " + line + "50001 y\nz " + line + "50002\n"}}, 50002, 1},
      {"failed window skipped though it printed a match",
       {{"5m", Result<std::string>(Error("exit status 1"))}, {"30m", "nothing"}, {"6h", line + "61234"}},
       61234,
       3},
      {"a match without digits does not count", {{"5m", line + "abc"}, {"30m", line + "49153"}}, 49153, 2},
      {"no match anywhere", {{"5m", "a"}, {"30m", "b"}, {"6h", line}}, 0, 3},
      {"port beyond 65535", {{"5m", line + "70000"}}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogCall> calls;
    DiscoveryEnv env;
    // The fake keys its answers on argv[3], the window after "--last", and any window not listed
    // fails.
    env.runLog = [&](const std::vector<std::string>& argv,
                     std::chrono::milliseconds limit) -> Result<std::string> {
      calls.push_back({argv, limit});
      auto it = c.byWindow.find(argv[3]);
      if (it == c.byWindow.end()) return Error("exit status 1");
      return it->second;
    };
    auto r = discoverRSDPortFromLogs("00008110-ABC", env);
    ASSERT_EQ(static_cast<int>(calls.size()), c.calls);
    const char* windows[] = {"5m", "30m", "6h"};
    // Each call must use the same fixed predicate, with the UDID inserted, and the same 15 s
    // limit; only the window changes.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(
          calls[i].argv,
          (std::vector<std::string>{
              "log", "show", "--last", windows[i], "--predicate",
              "process == \"remotepairingd\" AND eventMessage CONTAINS \"00008110-ABC\" AND eventMessage "
              "CONTAINS \"Creating RSD backend client device for server port\"",
              "--style", "compact"}));
      EXPECT_EQ(calls[i].limit, 15s);
    }
    if (c.want == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "no RSD port found in logs for UDID 00008110-ABC");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// An empty identifier fails before any command runs. The second half uses the real runner and only
// holds on a host with no "log" command, where the runner's failure must show up as the usual "no
// port found" error.
TEST(DiscoverRSDPortFromLogs, EmptyIdentifierAndAHostWithoutTheCommand) {
  auto empty = discoverRSDPortFromLogs("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no UDID provided for RSD port discovery");
  if (std::system("command -v log >/dev/null 2>&1") == 0) GTEST_SKIP() << "this host has a \"log\" command";
  auto r = discoverRSDPortFromLogs("UDID-X");  // the real runner: "log" is not on $PATH here
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no RSD port found in logs for UDID UDID-X");
}

// A connection that counts how often it is closed.
class CountedConn final : public net::Conn {
 public:
  // Counts closes in a counter the test owns, so the test can compare it with how many connections
  // the fake dial handed out.
  explicit CountedConn(std::atomic<int>& closes, std::string local = "", std::string remote = "")
      : closes_(closes), local_(std::move(local)), remote_(std::move(remote)) {}
  // Closing in the destructor means a connection dropped without an explicit close still counts
  // once.
  ~CountedConn() override { close(); }
  // Reads always report end of input, and writes are discarded.
  Result<size_t> read(std::span<std::uint8_t>) override { return Error("EOF", ErrorKind::endOfInput); }
  Status write(std::span<const std::uint8_t>) override { return {}; }
  using net::Conn::write;
  void close() override {
    // The exchange makes close idempotent: only the first call, from any thread, increments the
    // counter.
    if (!closed_.exchange(true)) ++closes_;
  }
  void setReadDeadline(net::TimePoint) override {}
  void setWriteDeadline(net::TimePoint) override {}
  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }

 private:
  std::atomic<int>& closes_;
  std::atomic<bool> closed_{false};
  std::string local_, remote_;
};

// The default range 49152..65535 holds 16384 ports, so 16383 are "other" ports. Port 49152 starts
// first but returns last, so the expected result order (50000, 65535, 49152) can only come from
// ordering by completion.
TEST(ScanTunnelPorts, EveryPortOnceAtMost64InFlightInSuccessOrder) {
  std::mutex mu;
  std::condition_variable othersAnswered;
  std::map<int, int> tried;  // GUARDED_BY(mu)
  int answered = 0;          // GUARDED_BY(mu): probes of the other ports that have returned
  std::atomic<int> inFlight{0}, maxInFlight{0}, opened{0}, closes{0};
  DiscoveryEnv env;
  env.dial = [&](std::string_view host, std::uint16_t port,
                 std::chrono::milliseconds timeout) -> Result<net::ConnPtr> {
    EXPECT_EQ(host, "fd00::1");
    EXPECT_EQ(timeout, 500ms);
    // Tracks the peak number of concurrent dials. The compare-exchange loop raises maxInFlight
    // only while the current count is higher, and it retries when another thread changes it in
    // between.
    int now = ++inFlight;
    for (int m = maxInFlight; now > m && !maxInFlight.compare_exchange_weak(m, now);) {
    }
    {
      std::lock_guard lock(mu);
      ++tried[port];
    }
    if (port == 49152) {
      // The first port in the range is slow to answer: it succeeds only after every
      // other probe has returned, however slowly the machine runs them.
      std::unique_lock lock(mu);
      // The 20 s limit keeps a stalled scan from hanging the test.
      othersAnswered.wait_for(lock, 20s, [&] { return answered == 16383; });
      lock.unlock();
      std::this_thread::sleep_for(100ms);  // the last of them records its port meanwhile
    } else {
      std::this_thread::sleep_for(100us);
      std::lock_guard lock(mu);
      if (++answered == 16383) othersAnswered.notify_all();
    }
    --inFlight;
    // Only these three ports accept. Each one returns a CountedConn, so the final check can show
    // the scanner closed every connection it got.
    if (port == 49152 || port == 50000 || port == 65535) {
      ++opened;
      return net::ConnPtr(std::make_unique<CountedConn>(closes));
    }
    return Error("dial tcp: connect: connection refused", ErrorKind::refused);
  };
  auto ports = scanTunnelPorts("fd00::1", env);
  EXPECT_EQ(ports, (std::vector<std::int64_t>{50000, 65535, 49152}));
  // Each port in the range is dialed exactly once, from first to last.
  EXPECT_EQ(tried.size(), 16384u);
  EXPECT_EQ(tried.begin()->first, 49152);
  EXPECT_EQ(tried.rbegin()->first, 65535);
  EXPECT_TRUE(std::all_of(tried.begin(), tried.end(), [](auto& p) { return p.second == 1; }));
  EXPECT_LE(maxInFlight.load(), 64);
  // More than one in flight shows the probes really ran concurrently.
  EXPECT_GT(maxInFlight.load(), 1);
  EXPECT_EQ(closes.load(), opened.load());
}

// No new probe may start once scanDeadline passes. A connection that arrives late is dropped from
// the result, but it must still be closed.
TEST(ScanTunnelPorts, ProbeThatConnectsAfterTheDeadlineIsClosedAndNotReported) {
  std::mutex mu;
  std::condition_variable allDialing;
  std::atomic<int> opened{0}, closes{0}, dials{0};
  DiscoveryEnv env;
  // Generous: the 64 workers must all start before the deadline even where starting a
  // thread is slow (sanitizer builds on a loaded machine).
  const auto deadline = net::after(2s);
  env.scanDeadline = deadline;
  env.dial = [&](std::string_view, std::uint16_t, std::chrono::milliseconds) -> Result<net::ConnPtr> {
    {
      // Holds each worker until all 64 have started dialing, so exactly 64 probes are in flight
      // when the deadline passes.
      std::unique_lock lock(mu);
      if (++dials == 64) allDialing.notify_all();
      allDialing.wait_for(lock, 10s, [&] { return dials.load() >= 64; });
    }
    // Returns after the deadline, so every connection the scan gets arrives too late to be
    // reported.
    std::this_thread::sleep_until(deadline + 100ms);  // connects after the caller stopped waiting
    ++opened;
    return net::ConnPtr(std::make_unique<CountedConn>(closes));
  };
  auto start = net::Clock::now();
  auto ports = scanTunnelPorts("fd00::1", env);
  EXPECT_TRUE(ports.empty());
  // The 5 s bound shows the scan did not carry on through the remaining ports after the deadline.
  EXPECT_LT(net::Clock::now() - start, 5s);  // the probes in flight end; no new one starts
  EXPECT_EQ(dials.load(), 64);               // no probe started after the deadline
  // The late connections may be closed after scanTunnelPorts has returned, so this polls for up to
  // about 5 s.
  for (int i = 0; i < 500 && closes.load() < 64; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(opened.load(), 64);
  EXPECT_EQ(closes.load(), opened.load());  // every late connection was closed
}

// Scans a window of up to 41 ports around a real listener and expects its port among the results.
// The acceptor loop ends once closing the listener makes accept fail.
TEST(ScanTunnelPorts, RealLoopbackListener) {
  auto l = net::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::uint16_t p = (*l)->port();
  std::thread acceptor([&] {
    while (auto c = (*l)->accept()) {
    }
  });
  DiscoveryEnv env;
  env.scanFirstPort = static_cast<std::uint16_t>(p - 20);
  env.scanLastPort = static_cast<std::uint16_t>(std::min(65535, p + 20));
  auto ports = scanTunnelPorts("127.0.0.1", env);
  (*l)->close();
  acceptor.join();
  EXPECT_NE(std::find(ports.begin(), ports.end(), p), ports.end());
}

// A probe is dropped only when local and remote are equal host:port addresses. Equal empty, "@" or
// "?" values do not count as a self-connection. In every case the connection is closed exactly
// once, whether or not it was reported.
TEST(ScanTunnelPorts, ProbeThatConnectedToItselfIsClosedAndNotReported) {
  struct Case {
    const char* name;
    std::string local, remote;
    bool reported;
  } cases[] = {
      {"self-connection", "127.0.0.1:50000", "127.0.0.1:50000", false},
      {"self-connection IPv6", "[fd00::1]:50000", "[fd00::1]:50000", false},
      {"same address, other port", "127.0.0.1:41000", "127.0.0.1:50000", true},
      {"tunnel peer", "[fd00::2]:50000", "[fd00::1]:50000", true},
      {"addresses unknown", "", "", true},
      {"unix socket pair", "@", "@", true},
      {"addresses unreadable", "?", "?", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> closes{0};
    DiscoveryEnv env;
    // A one-port range makes each case a single probe.
    env.scanFirstPort = env.scanLastPort = 50000;
    env.dial = [&](std::string_view, std::uint16_t, std::chrono::milliseconds) -> Result<net::ConnPtr> {
      return net::ConnPtr(std::make_unique<CountedConn>(closes, c.local, c.remote));
    };
    auto ports = scanTunnelPorts("fd00::1", env);
    EXPECT_EQ(ports, c.reported ? std::vector<std::int64_t>{50000} : std::vector<std::int64_t>{});
    EXPECT_EQ(closes.load(), 1);
  }
}

// A TCP socket bound to 127.0.0.1:P that connects to 127.0.0.1:P meets itself (simultaneous
// open): the connect succeeds with no listener. A loopback scan runs into this whenever a
// probe's source port happens to equal its target port.
TEST(ScanTunnelPorts, RealSelfConnectionOnLoopbackIsNotReported) {
  // Port 50000 dials the real listener. Port 50001 builds a genuine self-connection, so the
  // scanner's address comparison is checked against a real socket.
  auto l = net::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  const std::uint16_t open = (*l)->port();
  std::thread acceptor([&] {
    while (auto c = (*l)->accept()) {
    }
  });
  std::atomic<int> selfConnections{0};
  DiscoveryEnv env;
  env.scanFirstPort = 50000;
  env.scanLastPort = 50001;
  env.dial = [&](std::string_view host, std::uint16_t port,
                 std::chrono::milliseconds timeout) -> Result<net::ConnPtr> {
    if (port == 50000) return net::dialTCP(host, open, timeout);
    // Binding to loopback port 0 lets the kernel pick a port; getsockname reads it back into sa,
    // and connect then targets that same address.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket", errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      // errno is saved before close, because close can overwrite it.
      int err = errno;
      ::close(fd);
      return sysError("self-connect", err);
    }
    auto conn = net::SocketConn::adopt(fd, "tcp");
    if (!conn) return std::move(conn).error();
    // Counts the self-connection only when the adopted socket really reports equal local and
    // remote addresses.
    if ((*conn)->localAddress() == (*conn)->remoteAddress()) ++selfConnections;
    return net::ConnPtr(std::move(*conn));
  };
  auto ports = scanTunnelPorts("127.0.0.1", env);
  (*l)->close();
  acceptor.join();
  EXPECT_EQ(selfConnections.load(), 1);  // the stand-in really connected to itself
  EXPECT_EQ(ports, std::vector<std::int64_t>{50000});
}

// A dialer that sends every host to 127.0.0.1, at the port given per host (or the asked port).
struct LoopbackDialer {
  std::map<std::string, std::uint16_t> portOf;
  std::shared_ptr<std::vector<std::string>> dialed = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  Result<net::ConnPtr> operator()(std::string_view host, std::uint16_t port,
                                  std::chrono::milliseconds t) const {
    {
      std::lock_guard lock(*mu);
      // Records the address as joinHostPort formats it; IPv6 hosts come out bracketed, as in
      // "[fd02::1]:58783".
      dialed->push_back(net::joinHostPort(host, port));
    }
    auto it = portOf.find(std::string(host));
    return net::dialTCP("127.0.0.1", it == portOf.end() ? port : it->second, t);
  }
};

// The legacy variant is tried only after the modern attempt gets a stream reset or GOAWAY, and it
// uses a second connection. A silent server runs into the 300 ms deadline and is not retried.
// Expected errors are checked as message prefixes with rfind(prefix, 0) == 0, because the tail of
// a time-out message varies.
TEST(RsdHandshakeWithFallback, TriesLegacyOnlyAfterAStreamRefusal) {
  struct Case {
    const char* name;
    RsdModernAnswer modern;
    bool refuseLegacy, silent;
    std::string wantVariant, wantError;
    int connections;
  } cases[] = {
      {"modern answers", RsdModernAnswer::handshake, false, false, "modern", "", 1},
      {"reset then legacy", RsdModernAnswer::resetStream, false, false, "legacy", "", 2},
      {"goaway then legacy", RsdModernAnswer::goaway, false, false, "legacy", "", 2},
      {"both refused", RsdModernAnswer::resetStream, true, false, "",
       "rsd: read handshake (legacy): xpcDecode: read magic: received RST_STREAM on stream 3", 2},
      {"time-out is not retried", RsdModernAnswer::handshake, false, true, "", "rsd: read handshake: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsdSimConfig cfg;
    cfg.modern = c.modern;
    cfg.refuseLegacy = c.refuseLegacy;
    cfg.silent = c.silent;
    cfg.services = testing::rsdServices({{std::string(kAppServiceName), 50100}});
    RsdSimServer sim(cfg);
    DiscoveryEnv env;
    env.handshakeDeadline = 300ms;
    auto r = rsdHandshakeWithFallback("127.0.0.1", sim.port(), env);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->variant, c.wantVariant);
      EXPECT_EQ(r->result.services.at(std::string(kAppServiceName)).Port, 50100);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(c.wantError, 0), 0u) << r.error().message();
    }
    EXPECT_EQ(sim.connections(), c.connections);
    // After a fallback, the second connection's recorded messages must be exactly these two
    // entries, which checks what the legacy attempt sent.
    if (c.connections == 2) {
      using R = testing::RsdSimReceived;
      auto got = sim.received();
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1], (std::vector<R>{{1, 0x1, true}, {3, 0x400001, false}}));
    }
  }
}

TEST(RsdHandshakeWithFallback, RefusedConnectionNamesTheAddress) {
  // Opening and then closing a listener yields a loopback port that nothing listens on. The error
  // must start with the dialed address and keep the refused kind.
  auto l = net::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::uint16_t port = (*l)->port();
  (*l)->close();
  auto r = rsdHandshakeWithFallback("127.0.0.1", port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind(fmt::format("connect to 127.0.0.1:{}: ", port), 0), 0u)
      << r.error().message();
  EXPECT_TRUE(r.error().is(ErrorKind::refused));
}

// Two tunnel candidates (fd02::1 with the larger MTU first, then fd01::1) and a log that
// names |port|.
DiscoveryEnv sessionEnv(const LoopbackDialer& dial, std::uint16_t port = 58783) {
  // utun2 has the larger MTU, so its peer fd02::1 is tried first. Every log window returns the
  // same line, so the session always dials |port|.
  auto env = envWithInterfaces({iface("utun1", {"fd01::2/64"}, 1500), iface("utun2", {"fd02::2/64"}, 16000)});
  env.runLog = [port](const std::vector<std::string>&, std::chrono::milliseconds) -> Result<std::string> {
    return fmt::format("Creating RSD backend client device for server port {}\n", port);
  };
  env.dial = dial;
  env.handshakeDeadline = 300ms;
  return env;
}

// Candidates are tried in order. One that times out, or leads to a device with another UDID, is
// passed over, and GOAWAY falls back to legacy on the same candidate. An endpoint that sends no
// properties is accepted, and its UDID is reported as empty. When every candidate fails, the error
// names the last mismatch.
TEST(DiscoverRSDSession, PassesOverAnotherDeviceAndFailedCandidates) {
  RsdSimConfig other, mine, silent, goaway, anonymous;
  other.udid = "OTHER";
  mine.udid = "MINE";
  mine.services = testing::rsdServices({{std::string(kDebugproxyServiceName), 50200}});
  silent.silent = true;
  goaway.udid = "MINE";
  goaway.modern = RsdModernAnswer::goaway;
  anonymous.sendProperties = false;
  struct Case {
    const char* name;
    const RsdSimConfig* first;  // on fd02::1, tried first
    const RsdSimConfig* second;
    std::string wantAddr, wantError;
  } cases[] = {
      {"first leads to another device", &other, &mine, "fd01::1", ""},
      {"first times out", &silent, &mine, "fd01::1", ""},
      {"goaway then legacy on the same candidate", &goaway, &other, "fd02::1", ""},
      {"empty identifier accepted", &anonymous, &other, "fd02::1", ""},
      {"both lead elsewhere", &other, &other, "",
       "no RSD session found: tunnel leads to device OTHER, not MINE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsdSimServer a(*c.first), b(*c.second);
    // Both candidate hosts go to their own simulator while keeping the port taken from the log.
    LoopbackDialer dial{{{"fd02::1", a.port()}, {"fd01::1", b.port()}}};
    auto r = discoverRSDSession("MINE", sessionEnv(dial));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->tunnelAddr, c.wantAddr);
    const RsdSimConfig& chosen = c.wantAddr == "fd02::1" ? *c.first : *c.second;
    EXPECT_EQ(r->udid, chosen.sendProperties ? chosen.udid : "");
    // The first dial always goes to the larger-MTU candidate at the port from the log.
    EXPECT_EQ((*dial.dialed)[0], "[fd02::1]:58783");
  }
}

// Each failing step shows up with its own prefix. The three environments share one dial log, and
// the first two fail before dialing, so the final count of 2 comes only from the third session.
TEST(DiscoverRSDSession, StepFailuresAreWrapped) {
  LoopbackDialer dial;
  auto noTunnel = sessionEnv(dial);
  noTunnel.listInterfaces = [] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); };
  auto r1 = discoverRSDSession("MINE", noTunnel);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(),
            "tunnel discovery: no iOS 17 tunnel found (checked 0 addresses on utun interfaces)");

  auto noLog = sessionEnv(dial);
  noLog.runLog = [](const std::vector<std::string>&, std::chrono::milliseconds) -> Result<std::string> {
    // A runner failure in every window ends as "no port found", not as the runner's own error.
    return Error("exec: \"log\": executable file not found in $PATH", ErrorKind::notFound);
  };
  auto r2 = discoverRSDSession("MINE", noLog);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "RSD port discovery: no RSD port found in logs for UDID MINE");

  auto l = net::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::uint16_t closedPort = (*l)->port();
  (*l)->close();
  auto r3 = discoverRSDSession("MINE", sessionEnv(dial, closedPort));
  ASSERT_FALSE(r3);
  // Both candidates are refused. The error names the last one tried, fd01::1.
  EXPECT_EQ(r3.error().message().rfind(
                fmt::format("no RSD session found: connect to [fd01::1]:{}: ", closedPort), 0),
            0u)
      << r3.error().message();
  EXPECT_EQ(dial.dialed->size(), 2u);  // one connect per candidate, no second variant after a connect failure
}

// A listener that hangs up at once is open but is not RSD, so only the simulated endpoint at 50001
// counts. A refused port is not counted as open, so when every dial is refused the error reports
// zero open ports.
TEST(DiscoverRSDPortByProbing, FindsTheRsdPortAmongOpenPorts) {
  auto plain = net::listenTCP("127.0.0.1", 0);  // accepts and hangs up: not RSD
  ASSERT_TRUE(plain);
  std::thread acceptor([&] {
    while (auto c = (*plain)->accept()) (*c)->close();
  });
  RsdSimServer sim(RsdSimConfig{});
  // Scan ports 50000 to 50002: 50000 is the plain listener, 50001 the endpoint, 50002 closed.
  std::map<std::uint16_t, std::uint16_t> real{{50000, (*plain)->port()}, {50001, sim.port()}};
  DiscoveryEnv env;
  env.handshakeDeadline = 500ms;
  env.scanFirstPort = 50000;
  env.scanLastPort = 50002;
  env.dial = [&](std::string_view host, std::uint16_t port,
                 std::chrono::milliseconds t) -> Result<net::ConnPtr> {
    EXPECT_EQ(host, "fd00::1");
    auto it = real.find(port);
    if (it == real.end()) return Error("refused", ErrorKind::refused);
    return net::dialTCP("127.0.0.1", it->second, t);
  };
  auto found = discoverRSDPortByProbing("fd00::1", env);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, 50001);
  (*plain)->close();
  acceptor.join();

  DiscoveryEnv none;
  none.dial = [](std::string_view, std::uint16_t, std::chrono::milliseconds) -> Result<net::ConnPtr> {
    return Error("refused", ErrorKind::refused);
  };
  auto r = discoverRSDPortByProbing("fd00::1", none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no RSD port found by probing (checked 0 open ports)");
}

// A dialer for the debug-proxy probe: open ports answer the probe with |replies|.
struct ProbeDialer {
  std::map<std::uint16_t, std::string> replies;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::thread>> peers = std::make_shared<std::vector<std::thread>>();
  std::shared_ptr<std::vector<std::uint16_t>> probed = std::make_shared<std::vector<std::uint16_t>>();
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  Result<net::ConnPtr> operator()(std::string_view, std::uint16_t port, std::chrono::milliseconds t) const {
    auto it = replies.find(port);
    if (it == replies.end()) return Error("refused", ErrorKind::refused);
    auto [client, peer] = net::socketPair();
    if (t == 500ms) return std::move(client);  // the scan's probe connect
    std::lock_guard lock(*mu);
    probed->push_back(port);
    std::shared_ptr<net::Conn> p(std::move(peer));
    std::string reply = it->second;
    auto seenList = seen;
    auto m = mu;
    // The thread captures shared copies of the peer, reply, log and mutex, so it does not depend
    // on the ProbeDialer that started it.
    peers->emplace_back([p, reply, seenList, m] {
      auto got = testing::readUpTo(*p, 20, 1000ms);
      {
        std::lock_guard lock(*m);
        seenList->push_back(got);
      }
      (void)p->write(reply);
      (void)testing::readUpTo(*p, 1, 1000ms);  // until the client hangs up
    });
    return std::move(client);
  }
  void join() const {
    for (auto& t : *peers) t.join();
  }
};

// Port 62078 is open and would answer correctly, yet it is never probed. 50001 answers wrongly and
// is passed over, so 50002 is returned. The bytes the peer saw must be a QStartNoAckMode packet.
TEST(ProbeDebugproxyOnTunnel, SkipsLockdownAndReturnsTheAnsweringPort) {
  ProbeDialer dial{{{62078, "+$OK#9a"}, {50001, "nope"}, {50002, "+$OK#9a"}}};
  DiscoveryEnv env;
  // std::ref keeps the test's own dialer in use, so its logs and peer threads can be inspected
  // afterwards.
  env.dial = std::ref(dial);
  env.scanFirstPort = 50000;
  env.scanLastPort = 62100;
  {
    auto r = probeDebugproxyOnTunnel("fd00::1", env);
    ASSERT_TRUE(r) << r.error().message();
    std::lock_guard lock(*dial.mu);
    EXPECT_EQ(dial.probed->back(), 50002);
    EXPECT_EQ(std::count(dial.probed->begin(), dial.probed->end(), 62078), 0);
    EXPECT_EQ(dial.seen->back(), "+$QStartNoAckMode#b0");
  }  // the returned connection closes here
  dial.join();

  // Without a valid answer the error counts both open ports, though only 50001 was probed.
  ProbeDialer none{{{62078, "+$OK#9a"}, {50001, "nope"}}};
  env.dial = std::ref(none);
  auto r = probeDebugproxyOnTunnel("fd00::1", env);
  none.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no debugproxy found via GDB RSP probe (2 ports checked)");
  EXPECT_EQ(*none.probed, std::vector<std::uint16_t>{50001});
}

}  // namespace
}  // namespace corvane::rsd
