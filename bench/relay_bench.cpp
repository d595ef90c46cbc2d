// relay_bench: figures for the raw usbmuxd relay on "/ws", in one run.
//
//   relay_bench [--mib N] [--relays N] [--rtt N]
//
// The bridge's server runs in a child process (this program with --serve), so its
// resident memory is its own; the simulated usbmuxd, with an echo service on device
// port 7777, runs in this process. Figures:
//   - throughput: N MiB (default 1024) pushed in 64 KiB messages through the relay to
//     the echo service and read back, sending and receiving at once, over plain HTTP
//     and HTTPS; beside it the same byte stream through socat in place of the bridge
//     (TCP-LISTEN to the simulator's socket, so the path is the same but for the relay),
//     and socat relaying to a plain TCP echo server;
//   - round trip of a 100-byte message, p50 and p99, over plain HTTP and HTTPS, with
//     socat's as the reference;
//   - resident memory per idle relay with N relays open at once (default 1000), over
//     plain HTTP and HTTPS, each relay having carried one ListDevices exchange.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/plist.hpp"
#include "net/socket.hpp"
#include "net/tls.hpp"
#include "server/api.hpp"
#include "server/http.hpp"
#include "server/tls_localhost.hpp"
#include "support/device_sim.hpp"

// Passed to posix_spawnp, so the server and socat children inherit the environment, including
// USBMUXD_SOCKET_ADDRESS set in main.
extern char** environ;

namespace corvane::bench {
namespace {

using Clock = std::chrono::steady_clock;
// Device port of the simulator's echo service. connectEcho sends it byte-swapped.
constexpr int kEchoPort = 7777;
// Size of each throughput message and of the pattern, and the TCP echo's read buffer.
constexpr std::size_t kMessage = 64 * 1024;

// Every setup or check failure ends here: the message goes to stderr and the exit status is 1.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::exit(1);
}
// Unwraps a Result, or dies with |what| followed by the error message.
template <typename T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  return std::move(*r);
}
void must(Status st, std::string_view what) {
  if (!st) die(fmt::format("{}: {}", what, st.error().message()));
}

// ---- the server, in a child process ----

int serveMain(bool tls, const std::string& cert, const std::string& key) {
  // The child holds one socket per open relay, and the idle test opens a thousand of them by
  // default.
  net::raiseOpenFileLimit();  // as the bridge does at start
  server::Router router;
  server::registerRoutes(router);
  // Reports usbmuxd as always ready.
  server::Context ctx{Settings{}, [] { return true; }};
  server::Server srv([&](server::Exchange& ex) { router.serve(ctx, ex); });
  auto listener = must(net::listenTCP("127.0.0.1", 0), "listen");
  std::shared_ptr<net::TLSContext> tlsCtx;
  if (tls) tlsCtx = must(net::tlsServerContextFromFiles(cert, key), "TLS context");
  // The port, alone on one line, is the handshake that startServer reads. stdout is a pipe here,
  // so it is fully buffered and must be flushed or the parent would wait.
  std::printf("%u\n", listener->port());
  std::fflush(stdout);
  // Blocks while serving until Child's destructor sends SIGTERM.
  Status served = srv.serve(std::move(listener), tlsCtx);
  return served ? 0 : 1;
}

// A child process: this program with |args|, its standard output on a pipe; killed
// and reaped on destruction.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& errPath) {
    int fds[2];
    // Both pipe ends are close-on-exec. Only the dup2 copy on fd 1 survives into the child, and
    // later children never inherit this pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) die(fmt::format("pipe2: {}", std::strerror(errno)));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // Opened in append mode, so every server started in one run adds to the same log.
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent closes its copy of the write end first, so readLine sees end of file if the child
    // exits without printing.
    if (rc != 0) die(fmt::format("posix_spawnp {}: {}", argv[0], std::strerror(rc)));
    out_ = fds[0];
  }
  // Terminates and then reaps the child, so no zombie stays behind, and closes the read end.
  ~Child() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  pid_t pid() const { return pid_; }
  // Reads one byte at a time up to the newline, so nothing beyond the line is consumed. On end of
  // file or error it returns what it has, empty if the child wrote nothing.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Resident memory of |pid| in KiB.
long rssKiB(pid_t pid) {
  // Reads the Linux /proc status file and returns -1 if VmRSS is not found.
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    // stol skips the leading spaces and stops at the " kB" suffix.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ---- the client side ----

struct Target {
  std::uint16_t port = 0;
  std::shared_ptr<net::TLSContext> tls;  // null: plain HTTP
};

// A byte stream with a read-ahead buffer.
struct Stream {
  // 256 KiB by default. The idle-relay test passes 4096 so that a thousand open streams stay
  // small.
  explicit Stream(net::ConnPtr c, std::size_t bufSize = 256 * 1024) : conn(std::move(c)), buf(bufSize) {}
  net::ConnPtr conn;
  std::vector<std::uint8_t> buf;
  // Bytes from pos up to end are read but not yet consumed.
  std::size_t pos = 0, end = 0;

  // Appends whatever one read returns. An empty buffer is rewound to the start, and a buffer whose
  // tail is full has its unread bytes moved to the front.
  Status fill() {
    if (pos == end) pos = end = 0;
    if (end == buf.size()) {
      std::memmove(buf.data(), buf.data() + pos, end - pos);
      end -= pos;
      pos = 0;
    }
    auto n = conn->read(std::span(buf.data() + end, buf.size() - end));
    if (!n) return n.error();
    end += *n;
    return {};
  }
  std::size_t avail() const { return end - pos; }
};

// Builds one client WebSocket frame. 0x82 is FIN with the binary opcode, and the 0x80 bit on the
// length byte marks the payload as masked, as client frames must be. Up to 125 bytes the length
// fits in the 7 bits; up to 65535 it is 126 followed by two bytes; beyond that it is 127 followed
// by eight bytes. A 64 KiB message (65536) therefore takes the eight-byte form, and a 100-byte one
// a single byte.
std::string maskedFrame(std::span<const std::uint8_t> payload) {
  static constexpr std::uint8_t kMask[4] = {0x5a, 0xc3, 0x17, 0x8e};
  std::string f;
  f.push_back(static_cast<char>(0x82));
  std::size_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xff));
  }
  f.append(reinterpret_cast<const char*>(kMask), 4);
  // Each payload byte is XORed with mask byte i mod 4, using the fixed key written just before.
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ kMask[i & 3]));
  return f;
}

// Reads server frames and hands each data payload piece to |sink| as it arrives,
// without gathering whole messages.
class FrameReader {
 public:
  explicit FrameReader(Stream& s) : s_(s) {}
  // Calls |sink| with payload bytes until |want| bytes have been passed.
  template <typename Sink>
  Status payload(std::uint64_t want, Sink&& sink) {
    // Payloads can span frames: when the current frame is used up, the next header is read, and
    // the loop continues until |want| bytes have gone to the sink.
    while (want > 0) {
      if (left_ == 0) {
        if (auto st = header(); !st) return st;
        continue;
      }
      if (s_.avail() == 0) {
        if (auto st = s_.fill(); !st) return st;
      }
      // Hands over the smallest of three amounts: what is left of this frame, what is still wanted
      // and what is buffered.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left_, want, s_.avail()}));
      sink(std::span<const std::uint8_t>(s_.buf.data() + s_.pos, n));
      s_.pos += n;
      left_ -= n;
      want -= n;
    }
    return {};
  }
  // Number of frame headers read so far.
  std::uint64_t frames = 0;

 private:
  // Accepts only unmasked binary frames with FIN set. A server frame has no mask, so its header is
  // 2, 4 or 10 bytes, with the length read big-endian in the last two forms.
  Status header() {
    while (s_.avail() < 2) {
      if (auto st = s_.fill(); !st) return st;
    }
    const std::uint8_t* h = s_.buf.data() + s_.pos;
    if (h[0] != 0x82) return Error(fmt::format("unexpected frame byte 0 {:#04x}", h[0]));
    std::size_t code = h[1] & 0x7f, need = code < 126 ? 2 : code == 126 ? 4 : 10;
    while (s_.avail() < need) {
      if (auto st = s_.fill(); !st) return st;
    }
    // Re-read after the fill loop, because fill can move the buffered bytes to the front.
    h = s_.buf.data() + s_.pos;
    std::uint64_t len = code;
    if (code >= 126) {
      len = 0;
      for (std::size_t i = 2; i < need; ++i) len = (len << 8) | h[i];
    }
    s_.pos += need;
    left_ = len;
    ++frames;
    return {};
  }
  Stream& s_;
  std::uint64_t left_ = 0;
};

// A plain TCP connection when there is no TLS context. Otherwise a TLS handshake is run on top of
// it, with a 20-second deadline.
Result<net::ConnPtr> dialTarget(const Target& t) {
  auto c = net::dialTCP("127.0.0.1", t.port, std::chrono::seconds(10));
  if (!c || !t.tls) return c;
  return net::tlsClient(std::move(*c), t.tls, net::after(std::chrono::seconds(20)));
}

// Opens "/ws" and reads the 101 reply.
Result<Stream> openRelay(const Target& t, std::size_t bufSize = 256 * 1024) {
  auto c = dialTarget(t);
  if (!c) return c.error();
  Stream s(std::move(*c), bufSize);
  // Uses a fixed Sec-WebSocket-Key. Only the 101 status line of the reply is checked.
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: https://corvane.app\r\n\r\n";
  if (auto st = s.conn->write(req); !st) return st.error();
  for (;;) {
    // Scans from the start of the buffer. Any frame bytes after the header end stay buffered,
    // because pos is set just past the blank line.
    std::string_view got(reinterpret_cast<const char*>(s.buf.data()), s.end);
    if (auto at = got.find("\r\n\r\n"); at != std::string_view::npos) {
      if (!got.starts_with("HTTP/1.1 101 "))
        return Error(fmt::format("upgrade refused: {}", got.substr(0, at)));
      s.pos = at + 4;
      return s;
    }
    if (auto st = s.fill(); !st) return st.error();
  }
}

// Sends one usbmuxd request through |s| (framed when |ws|) and returns the reply body.
Result<Dict> muxExchange(Stream& s, FrameReader* ws, const Dict& request, std::uint32_t tag) {
  // The packet is built with the simulator's own helper. |tag| lets separate exchanges carry
  // different tags.
  Bytes packet = corvane::testing::simMuxPacket(request, 1, 8, tag);
  std::string wire = ws ? maskedFrame(packet) : std::string(packet.begin(), packet.end());
  if (auto st = s.conn->write(wire); !st) return st.error();
  Bytes reply;
  auto take = [&](std::span<const std::uint8_t> b) { reply.insert(reply.end(), b.begin(), b.end()); };
  auto read = [&](std::uint64_t n) -> Status {
    if (ws) return ws->payload(n, take);
    while (s.avail() < n) {
      if (auto st = s.fill(); !st) return st;
    }
    take(std::span<const std::uint8_t>(s.buf.data() + s.pos, n));
    s.pos += n;
    return {};
  };
  if (auto st = read(16); !st) return st.error();
  // The first four header bytes are the total length, little-endian and including the 16 header
  // bytes. For example, 20 01 00 00 gives 288, so 272 body bytes follow.
  std::uint32_t len = reply[0] | reply[1] << 8 | reply[2] << 16 | static_cast<std::uint32_t>(reply[3]) << 24;
  // Rejects lengths below the header size or above 1 MiB before reading the body.
  if (len < 16 || len > (1u << 20)) return Error(fmt::format("bad usbmuxd length {}", len));
  if (auto st = read(len - 16); !st) return st.error();
  return decodePlistDict(std::string_view(reinterpret_cast<const char*>(reply.data()) + 16, len - 16));
}

Status connectEcho(Stream& s, FrameReader* ws) {
  // usbmuxd's Connect takes the port in network byte order. 7777 is 0x1E61, swapped to 0x611E,
  // which is 24862.
  int swapped = ((kEchoPort & 0xff) << 8) | (kEchoPort >> 8);
  auto reply = muxExchange(s, ws,
                           Dict{{"MessageType", Value("Connect")},
                                {"DeviceID", Value(std::int64_t{1})},
                                {"PortNumber", Value(std::int64_t{swapped})}},
                           2);
  if (!reply) return reply.error();
  auto it = reply->find("Number");
  // A Result with Number 0 means the simulator accepted the connection. From then on the stream
  // carries the echo service's bytes.
  if (it == reply->end() || intFromAny(it->second) != 0) return Error("usbmuxd refused the echo port");
  return {};
}

// A fixed 64 KiB pattern, built once. v[i] = (7i + i/251) mod 256, so v[300] = 2101 mod 256 = 53.
const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(kMessage);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return v;
  }();
  return p;
}

// Pushes |total| bytes in 64 KiB messages and reads them back at the same time;
// returns MB/s (10^6 bytes per second) of the echoed stream.
double pushThrough(Stream& s, FrameReader* ws, std::uint64_t total) {
  const auto& pat = pattern();
  // The message is framed once and the same bytes are written for every message.
  std::string wire = ws ? maskedFrame(pat) : std::string(pat.begin(), pat.end());
  // Rounds down to whole messages, so a total below 64 KiB sends nothing.
  std::uint64_t messages = total / kMessage;
  auto start = Clock::now();
  std::atomic<bool> writeFailed{false};
  // The writer runs on its own thread while this thread reads back, so both directions flow at
  // once and neither side waits for the other's socket buffer to drain.
  std::thread writer([&] {
    for (std::uint64_t i = 0; i < messages; ++i) {
      if (auto st = s.conn->write(wire); !st) {
        std::fprintf(stderr, "relay_bench: write: %s\n", st.error().message().c_str());
        writeFailed = true;
        // Closing the connection makes the reader's blocked read fail instead of waiting forever
        // for echoes that will never come.
        s.conn->close();
        return;
      }
    }
  });
  std::uint64_t offset = 0;
  bool same = true;
  // Compares each piece with the pattern at the running offset mod 64 KiB, splitting pieces that
  // cross a message boundary.
  auto check = [&](std::span<const std::uint8_t> b) {
    std::size_t at = offset % kMessage;
    while (!b.empty()) {
      std::size_t n = std::min(b.size(), kMessage - at);
      same = same && std::memcmp(b.data(), pat.data() + at, n) == 0;
      b = b.subspan(n);
      offset += n;
      at = 0;
    }
  };
  Status st;
  if (ws) {
    st = ws->payload(messages * kMessage, check);
  } else {
    std::uint64_t want = messages * kMessage;
    while (want > 0 && st) {
      if (s.avail() == 0) st = s.fill();
      if (!st) break;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, s.avail()));
      check(std::span<const std::uint8_t>(s.buf.data() + s.pos, n));
      s.pos += n;
      want -= n;
    }
  }
  // The clock stops when the last echoed byte has been read, so the rate covers the full round
  // trip of the stream.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // On a read error the connection is closed first, so the writer's blocked write returns and join
  // does not hang.
  if (!st) s.conn->close();
  writer.join();
  if (!st) die(fmt::format("reading the echo: {}", st.error().message()));
  if (writeFailed) die("writing to the echo failed");
  if (!same) die("the echoed bytes differ from those sent");
  // Decimal megabytes: 10^6 bytes per second.
  return static_cast<double>(messages * kMessage) / 1e6 / secs;
}

struct Percentiles {
  double p50, p99;
};
// Round trips of a 100-byte message; microseconds.
Percentiles roundTrips(Stream& s, FrameReader* ws, int count) {
  std::vector<std::uint8_t> msg(100, 0x42);
  std::string wire = ws ? maskedFrame(msg) : std::string(msg.begin(), msg.end());
  std::vector<double> us;
  us.reserve(count);
  for (int i = -count / 10; i < count; ++i) {  // the first tenth warms up
    auto t0 = Clock::now();
    must(s.conn->write(wire), "round trip write");
    std::size_t got = 0;
    auto sink = [&](std::span<const std::uint8_t> b) { got += b.size(); };
    if (ws) {
      must(ws->payload(msg.size(), sink), "round trip read");
    } else {
      while (s.avail() < msg.size()) must(s.fill(), "round trip read");
      // Without WebSocket framing the 100 echoed bytes are just skipped once all have arrived.
      s.pos += msg.size();
    }
    if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // p50 is the element at index n/2, and p99 the element at index n*99/100, clamped to the last
  // one. For n=20000 these are indices 10000 and 19800.
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// A plain TCP echo server for socat's second baseline.
class TCPEcho {
 public:
  // The accept thread starts one worker per connection, and each worker echoes whatever it reads
  // until a read or a write fails.
  TCPEcho() {
    listener_ = must(net::listenTCP("127.0.0.1", 0), "echo listen");
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        workers_.emplace_back([c = std::shared_ptr<net::Conn>(std::move(*c)), this] {
          {
            std::lock_guard lk(mu_);
            // Registered so that the destructor can close the connection and unblock the worker's
            // read.
            conns_.push_back(c);
          }
          std::vector<std::uint8_t> buf(kMessage);
          for (;;) {
            auto n = c->read(buf);
            if (!n || !c->write(std::span<const std::uint8_t>(buf.data(), *n))) break;
          }
          c->close();
        });
      }
    });
  }
  ~TCPEcho() {
    // Closing the listener makes accept fail and ends the accept thread. It is joined before
    // workers_ is read, since only that thread appends to it.
    listener_->close();
    thread_.join();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->close();
    }
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return listener_->port(); }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the accept thread only, joined after it
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
};

// socat relaying a loopback TCP port to |to| (a socat address); killed on destruction.
class Socat {
 public:
  // |block|: socat's -b (bytes per read and write); 0 leaves its default of 8192.
  explicit Socat(const std::string& to, int block = 0) {
    // Picks a free port by binding to port 0 and releasing it, and socat then listens on that
    // number.
    auto l = must(net::listenTCP("127.0.0.1", 0), "pick a port");
    port_ = l->port();
    l->close();
    std::vector<std::string> argv{"socat"};
    // With no -b, socat keeps its default block size. The fork option lets each incoming
    // connection get its own socat child.
    if (block > 0) argv.insert(argv.end(), {"-b", std::to_string(block)});
    argv.push_back(fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", port_));
    argv.push_back(to);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "socat", nullptr, nullptr, args.data(), environ);
    if (rc != 0) die(fmt::format("posix_spawnp socat: {} (scripts/setup.sh installs it)", std::strerror(rc)));
    // Polls up to 500 times, sleeping 10 ms between tries, and stops at the first successful
    // connection. If socat has already exited, it dies at once.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) die("socat exited at start");
      // A probe connection makes socat fork a child that connects onwards and ends.
      if (net::dialTCP("127.0.0.1", port_, std::chrono::milliseconds(100))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("socat did not listen");
  }
  ~Socat() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Always plain TCP; socat is never given TLS here.
  Target target() const { return {port_, nullptr}; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Reads the whole file as bytes. A missing file gives an empty string.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct ServerUnderTest {
  std::unique_ptr<Child> child;
  Target target;
};
// The bridge's server in a child process, its log in |dir|/server.log.
ServerUnderTest startServer(bool tls, const std::filesystem::path& dir) {
  std::string cert = (dir / "localhost.crt").string(), key = (dir / "localhost.key").string();
  ServerUnderTest s;
  // Re-runs this program through /proc/self/exe. The five arguments match the argc == 5 check at
  // the top of main.
  s.child = std::make_unique<Child>(
      std::vector<std::string>{"/proc/self/exe", "--serve", tls ? "tls" : "plain", cert, key},
      (dir / "server.log").string());
  // The first line is the port. An empty line means the child ended before listening.
  std::string line = s.child->readLine();
  if (line.empty()) die("the server did not start (see its log)");
  s.target.port = static_cast<std::uint16_t>(std::stoi(line));
  if (tls) {
    net::TLSClientOptions o;
    // Trusts only the certificate generated for this run and checks it against the name localhost.
    o.rootPem = readText(cert);
    o.verifyServer = true;
    o.serverName = "localhost";
    s.target.tls = must(net::tlsClientContext(o), "TLS client context");
  }
  return s;
}

std::string loadAverage() {
  std::string l = readText("/proc/loadavg");
  // Keeps the text before the third space, which is the first three averages from /proc/loadavg.
  auto parts = l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
  return parts;
}

double throughputOverRelay(const Target& t, std::uint64_t total) {
  auto s = must(openRelay(t), "open the relay");
  FrameReader ws(s);
  must(connectEcho(s, &ws), "connect to the echo service");
  return pushThrough(s, &ws, total);
}
// socat to the simulator's socket needs a usbmuxd Connect before the stream reaches the echo;
// socat to the TCP echo (false) does not.
double throughputRaw(const Target& t, std::uint64_t total, bool viaUsbmuxd) {
  Stream s(must(dialTarget(t), "dial socat"));
  if (viaUsbmuxd) must(connectEcho(s, nullptr), "connect to the echo service");
  return pushThrough(s, nullptr, total);
}
Percentiles rttOverRelay(const Target& t, int count) {
  auto s = must(openRelay(t), "open the relay");
  FrameReader ws(s);
  must(connectEcho(s, &ws), "connect to the echo service");
  return roundTrips(s, &ws, count);
}
Percentiles rttRaw(const Target& t, int count) {
  Stream s(must(dialTarget(t), "dial socat"));
  must(connectEcho(s, nullptr), "connect to the echo service");
  return roundTrips(s, nullptr, count);
}

// Resident memory per idle relay in KiB: |count| relays open at once, each after one
// ListDevices exchange, against a fresh server.
double idleRelays(bool tls, const std::filesystem::path& dir, int count, long& before, long& after) {
  // A fresh server for each call, so its memory reflects only this test.
  auto srv = startServer(tls, dir);
  {
    // One relay opened and closed first, so that what every relay shares is in place.
    auto s = must(openRelay(srv.target, 4096), "open the relay");
    FrameReader ws(s);
    must(muxExchange(s, &ws, Dict{{"MessageType", Value("ListDevices")}}, 1), "ListDevices");
  }
  // A pause before the baseline reading, so the server has settled after the first relay.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  before = rssKiB(srv.child->pid());
  std::vector<Stream> open;
  open.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto s = openRelay(srv.target, 4096);
    if (!s) die(fmt::format("relay {} of {}: {}", i + 1, count, s.error().message()));
    open.push_back(std::move(*s));
    // The reader is created after the stream is in place, with no frame in progress.
    FrameReader ws(open.back());
    auto r = muxExchange(open.back(), &ws, Dict{{"MessageType", Value("ListDevices")}}, 1);
    if (!r) die(fmt::format("ListDevices on relay {} of {}: {}", i + 1, count, r.error().message()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  after = rssKiB(srv.child->pid());
  // Every relay is still there after the pause.
  for (int i = 0; i < count; ++i) {
    FrameReader ws(open[i]);
    auto r = muxExchange(open[i], &ws, Dict{{"MessageType", Value("ListDevices")}}, 3);
    if (!r) die(fmt::format("relay {} of {} after the pause: {}", i + 1, count, r.error().message()));
  }
  // Growth divided by count. For example, 1000 relays that add 30000 KiB give 30 KiB per relay.
  return static_cast<double>(after - before) / count;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane;
  using namespace corvane::bench;
  // Child mode: this same program serves as the bridge when started by startServer.
  if (argc == 5 && std::string_view(argv[1]) == "--serve") {
    return serveMain(std::string_view(argv[2]) == "tls", argv[3], argv[4]);
  }
  std::uint64_t mib = 1024;
  int relays = 1000, rtts = 20000;
  // Options are read in pairs. A trailing option without a value is ignored, because of the i + 1
  // < argc condition.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view opt = argv[i];
    if (opt == "--mib")
      mib = std::stoull(argv[i + 1]);
    else if (opt == "--relays")
      relays = std::stoi(argv[i + 1]);
    else if (opt == "--rtt")
      rtts = std::stoi(argv[i + 1]);
    else
      die(fmt::format("unknown option {} (--mib N, --relays N, --rtt N)", opt));
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Requires at least 4 × relays + 100 open files, which is 4100 for the default 1000 relays.
  int limit = net::raiseOpenFileLimit();
  if (limit < 4 * relays + 100)
    die(fmt::format("open-file limit {} is too low for {} relays", limit, relays));

  char tmpl[] = "/tmp/relay-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl becomes the new directory's path.
  if (!::mkdtemp(tmpl)) die(fmt::format("mkdtemp: {}", std::strerror(errno)));
  std::filesystem::path dir = tmpl;
  struct RemoveDir {
    std::filesystem::path p;
    // Removes the temporary directory with everything in it when main returns.
    ~RemoveDir() { std::filesystem::remove_all(p); }
  } removeDir{dir};
  // Generated once into the directory and read by every TLS server started in this run.
  must(server::generateLocalhostTLSCert((dir / "localhost.crt").string(), (dir / "localhost.key").string()),
       "make the certificate");

  corvane::testing::SimOptions o;
  o.devices = {corvane::testing::exampleDevice(1)};
  o.devices[0].echoPorts = {kEchoPort};
  // The simulator's socket is placed in the temporary directory too.
  o.socketPath = (dir / "usbmuxd").string();
  auto sim = must(corvane::testing::DeviceSim::start(std::move(o)), "start the simulated usbmuxd");
  ::setenv("USBMUXD_SOCKET_ADDRESS", sim->address().c_str(), 1);  // inherited by the server

  // MiB to bytes: 1024 << 20 is 1073741824.
  std::uint64_t total = mib << 20;
  std::printf("relay_bench: load average at start %s, %u cores\n", loadAverage().c_str(),
              std::thread::hardware_concurrency());
  std::printf("\nthroughput, %llu MiB each way in 64 KiB messages, echo behind the simulated usbmuxd:\n",
              static_cast<unsigned long long>(mib));
  double plain, tls, socatSame, socatSame64, socatTCP;
  {
    // Each measurement gets its own server process, which is ended when the scope closes.
    auto srv = startServer(false, dir);
    plain = throughputOverRelay(srv.target, total);
  }
  {
    auto srv = startServer(true, dir);
    tls = throughputOverRelay(srv.target, total);
  }
  {
    Socat socat("UNIX-CONNECT:" + sim->socketPath());
    socatSame = throughputRaw(socat.target(), total, true);
  }
  {
    // socat with -b 65536, so it moves 64 KiB per read and write, matching the message size.
    Socat socat("UNIX-CONNECT:" + sim->socketPath(), 65536);
    socatSame64 = throughputRaw(socat.target(), total, true);
  }
  {
    TCPEcho echo;
    Socat socat(fmt::format("TCP:127.0.0.1:{}", echo.port()));
    // false because the plain TCP echo expects no usbmuxd Connect.
    socatTCP = throughputRaw(socat.target(), total, false);
  }
  std::printf(
      "  /ws over plain HTTP            %8.1f MB/s   %.2f of socat (same path), %.2f of socat to TCP echo\n",
      plain, plain / socatSame, plain / socatTCP);
  std::printf(
      "  /ws over HTTPS                 %8.1f MB/s   %.2f of socat (same path), %.2f of socat to TCP echo\n",
      tls, tls / socatSame, tls / socatTCP);
  std::printf("  socat to the simulated usbmuxd %8.1f MB/s\n", socatSame);
  std::printf("  the same, socat -b 65536       %8.1f MB/s   (/ws plain %.2f, HTTPS %.2f of it)\n",
              socatSame64, plain / socatSame64, tls / socatSame64);
  std::printf("  socat to a TCP echo server     %8.1f MB/s\n", socatTCP);

  std::printf("\nround trip of a 100-byte message (%d after %d warm-up):\n", rtts, rtts / 10);
  {
    auto srv = startServer(false, dir);
    auto p = rttOverRelay(srv.target, rtts);
    std::printf("  /ws over plain HTTP            p50 %7.1f us   p99 %7.1f us\n", p.p50, p.p99);
  }
  {
    auto srv = startServer(true, dir);
    auto p = rttOverRelay(srv.target, rtts);
    std::printf("  /ws over HTTPS                 p50 %7.1f us   p99 %7.1f us\n", p.p50, p.p99);
  }
  {
    Socat socat("UNIX-CONNECT:" + sim->socketPath());
    auto p = rttRaw(socat.target(), rtts);
    std::printf("  socat to the simulated usbmuxd p50 %7.1f us   p99 %7.1f us\n", p.p50, p.p99);
  }

  std::printf("\n%d idle relays at once, resident memory of the server:\n", relays);
  // Plain HTTP first, then HTTPS, each against a fresh server.
  for (bool overTLS : {false, true}) {
    long before = 0, after = 0;
    double per = idleRelays(overTLS, dir, relays, before, after);
    std::printf("  %-30s %7.1f KiB per relay (%ld KiB before, %ld KiB with all open), no failure\n",
                overTLS ? "over HTTPS" : "over plain HTTP", per, before, after);
  }
  std::printf("\nload average at the end %s\n", loadAverage().c_str());
  return 0;
}
