// A net::Conn over one end of a Unix socket pair, with poll-based deadlines, for the
// scripted peers of the protocol client tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "net/conn.hpp"

namespace corvane::testing {

// Closing only shuts the socket down, so calls blocked in other threads wake. The descriptor is
// released in the destructor, so its number cannot be reused while another thread still holds it.
class PairConn final : public net::Conn {
 public:
  explicit PairConn(int fd) : fd_(fd) {}
  ~PairConn() override {
    close();
    ::close(fd_);
  }

  // Waits for readability under the read deadline, then makes a single recv, so it may return
  // fewer bytes than the span holds.
  Result<size_t> read(std::span<std::uint8_t> buf) override {
    if (closed_) return Error("read: use of closed connection", ErrorKind::closed);
    if (auto w = waitFor(POLLIN, readDeadline_.load()); !w) return w.error();
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return sysError("recv", errno);
    // After our own shutdown recv also returns 0, so closed_ is checked again to report closed
    // rather than the peer's end of stream.
    if (n == 0) {
      if (closed_) return Error("read: use of closed connection", ErrorKind::closed);
      return Error("EOF", ErrorKind::endOfInput);
    }
    return static_cast<size_t>(n);
  }

  Status write(std::span<const std::uint8_t> data) override {
    size_t off = 0;
    // Loops until every byte is sent, rechecking closed_ and the write deadline before each send.
    // MSG_NOSIGNAL turns a gone peer into an error instead of SIGPIPE. Empty data returns success
    // without a syscall.
    while (off < data.size()) {
      if (closed_) return Error("write: use of closed connection", ErrorKind::closed);
      if (auto w = waitFor(POLLOUT, writeDeadline_.load()); !w) return w.error();
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0) return sysError("send", errno);
      off += static_cast<size_t>(n);
    }
    return {};
  }
  using net::Conn::write;

  void close() override {
    // exchange makes close idempotent: only the first call shuts the socket down.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  void setReadDeadline(net::TimePoint t) override { readDeadline_ = t; }
  void setWriteDeadline(net::TimePoint t) override { writeDeadline_ = t; }
  std::string localAddress() const override { return "pair"; }
  std::string remoteAddress() const override { return "pair"; }

 private:
  Status waitFor(short events, net::TimePoint deadline) {
    for (;;) {
      // Without a deadline ms stays -1, which makes poll wait without limit.
      int ms = -1;
      if (deadline != net::kNoDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net::Clock::now());
        if (left.count() <= 0) return Error("i/o timeout", ErrorKind::timeout);
        // duration_cast truncates, so 1 ms is added: with 2.7 ms left, poll waits 3 ms instead of
        // waking early at 2 ms.
        ms = static_cast<int>(left.count()) + 1;
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return sysError("poll", errno);
      // A poll that returns 0 loops back, where the recomputed time left is zero or less and
      // yields the timeout. Any ready event, hang-up or error included, lets the caller's recv or
      // send report the state.
      if (r > 0) return {};
    }
  }

  int fd_;
  std::atomic<bool> closed_{false};
  // Deadlines are atomic so they can be set from another thread, and kNoDeadline means no limit. A
  // call reads the value once, when it starts waiting.
  std::atomic<net::TimePoint> readDeadline_{net::kNoDeadline};
  std::atomic<net::TimePoint> writeDeadline_{net::kNoDeadline};
};

// Two connected ends.
inline std::pair<std::unique_ptr<PairConn>, std::unique_ptr<PairConn>> makeConnPair() {
  int fds[2];
  // On failure both returned pointers are null.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {std::make_unique<PairConn>(fds[0]), std::make_unique<PairConn>(fds[1])};
}

}  // namespace corvane::testing

namespace corvane::testing {

// Reads until |n| bytes arrived or the peer stops (end, error, or 2 s of silence).
inline std::string readUpTo(net::Conn& c, std::size_t n,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
  // The deadline is set once, so the whole read is bounded by wait. On error or end of stream, the
  // bytes read so far are returned.
  c.setReadDeadline(net::after(wait));
  std::string out;
  while (out.size() < n) {
    std::uint8_t buf[4096];
    auto r = c.read(std::span<std::uint8_t>(buf, std::min(sizeof buf, n - out.size())));
    if (!r) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  return out;
}

// Lower-case hex of |s|, for readable comparisons of captured bytes.
inline std::string hexOf(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    // High nibble first, so byte 0x2f becomes '2f'; an empty input gives an empty string.
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

}  // namespace corvane::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace corvane::testing {

// A TCP connection to 127.0.0.1:|port| as a PairConn (nullptr when connect fails).
inline std::unique_ptr<PairConn> dialLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed when connect fails, so the descriptor does not leak.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  // TCP_NODELAY sends small writes at once, so a scripted peer sees each packet without waiting
  // for more data.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // PairConn only uses recv, send, poll and shutdown, so it works on a TCP descriptor as well; its
  // addresses still read 'pair'.
  return std::make_unique<PairConn>(fd);
}

}  // namespace corvane::testing
