/*
 * Implements Conn and Listener over POSIX sockets on Linux. Every connected or listening
 * descriptor ends up non-blocking; a blocked call waits in ppoll on its socket plus an eventfd
 * that close() or a deadline change signals, then loops back to re-check state. Calls register
 * through enter/leave, and close() only shuts down and marks the object closed, so the last call
 * to leave closes the descriptors and a number is not reused while a poll still holds it.
 * Deadlines are atomic steady-clock tick counts read without the mutex. dialTCP, dialUnix,
 * listenTCP, listenUnix and socketPair produce these objects.
 */
#include "net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "core/log.hpp"

namespace corvane::net {
namespace {

constexpr std::int64_t kNoDeadlineTicks = std::numeric_limits<std::int64_t>::max();
constexpr int kListenBacklog = 1024;

// Deadlines are kept as raw steady-clock ticks so they fit a std::atomic<int64_t>; kNoDeadline
// maps to the int64 maximum, which the checks below treat as no deadline.
std::int64_t ticksOf(TimePoint t) {
  return t == kNoDeadline ? kNoDeadlineTicks : static_cast<std::int64_t>(t.time_since_epoch().count());
}

// strerror's text starting in lower case, as network errors are usually written
// ("connection refused", "no such file or directory").
std::string errnoText(int errnum) {
  std::string s = std::strerror(errnum);
  // Lower-cases only a leading capital followed by a non-capital, so "Connection refused" becomes
  // "connection refused" while a text opening with two capitals keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

ErrorKind netKindFromErrno(int errnum) {
  // Broken-connection codes are grouped as reset and ETIMEDOUT as timeout; all others fall to the
  // shared kindFromErrno mapping.
  switch (errnum) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
      return ErrorKind::reset;
    case ETIMEDOUT:
      return ErrorKind::timeout;
    default:
      return kindFromErrno(errnum);
  }
}

// Owns a descriptor until released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to a new owner; the destructor then closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Adds one to an eventfd counter so a ppoll watching it for POLLIN returns; descriptors already
// released (-1) are skipped.
void signalWake(int fd) {
  if (fd < 0) return;
  std::uint64_t one = 1;
  // A full counter (EAGAIN) still wakes the waiter.
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void drainWake(int fd) {
  std::uint64_t v;
  // One read returns and zeroes the whole counter, so several signals are cleared at once; on an
  // empty counter the non-blocking read just fails.
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

// Renders an address for connection names, error texts and listener addresses; families other than
// IPv4, IPv6 and Unix give "?".
std::string formatSockaddr(const sockaddr_storage& ss, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_INET: {
      const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
      ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
      return joinHostPort(buf, ntohs(a.sin_port));
    }
    case AF_INET6: {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
      ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
      std::string host = buf;
      // A link-local scope is appended as "%name", or as the number when the interface index has
      // no name.
      if (a.sin6_scope_id != 0) {
        char ifname[IF_NAMESIZE] = {};
        host += '%';
        host +=
            ::if_indextoname(a.sin6_scope_id, ifname) ? std::string(ifname) : std::to_string(a.sin6_scope_id);
      }
      return joinHostPort(host, ntohs(a.sin6_port));
    }
    case AF_UNIX: {
      const auto& a = reinterpret_cast<const sockaddr_un&>(ss);
      // For Unix sockets |len| says how much of sun_path is filled: nothing means an unnamed
      // socket, a leading NUL an abstract name (shown with '@' in its place), else a path cut at
      // its first NUL.
      size_t pathLen = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      if (pathLen == 0) return "@";  // unnamed
      if (a.sun_path[0] == '\0') {   // abstract
        std::string name(1, '@');
        name.append(a.sun_path + 1, pathLen - 1);
        return name;
      }
      return std::string(a.sun_path, ::strnlen(a.sun_path, pathLen));
    }
    default:
      return "?";
  }
}

// Both lookups give "?" on failure; SocketConn reads them once at construction and keeps them for
// error texts.
std::string localName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return formatSockaddr(ss, len);
}

std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return formatSockaddr(ss, len);
}

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errorf(netKindFromErrno(errno), "fcntl(F_GETFL): {}", errnoText(errno));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return errorf(netKindFromErrno(errno), "fcntl(F_SETFL): {}", errnoText(errno));
  }
  return {};
}

// Negative spans clamp to zero; 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
timespec toTimespec(std::int64_t ns) {
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Remaining nanoseconds until |deadlineTicks|, at least 0.
std::int64_t remainingNs(std::int64_t deadlineTicks) {
  auto now = Clock::now().time_since_epoch().count();
  // Ticks are converted through Clock::duration, so this holds whatever the clock's period is.
  auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(deadlineTicks - now)).count();
  return left < 0 ? 0 : left;
}

std::string stripBrackets(std::string_view host) {
  // getaddrinfo does not take a bracketed IPv6 literal, so "[::1]" is passed on as "::1"; an
  // unbracketed host is unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Waits for a non-blocking connect on |fd| until |deadlineTicks|; returns 0, the
// connect errno, or ETIMEDOUT when the time is up.
int awaitConnect(int fd, std::int64_t deadlineTicks) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    timespec ts{};
    timespec* tsp = nullptr;
    // With no deadline the poll waits without a time-out.
    if (deadlineTicks != kNoDeadlineTicks) {
      auto left = remainingNs(deadlineTicks);
      if (left == 0) return ETIMEDOUT;
      ts = toTimespec(left);
      tsp = &ts;
    }
    int r = ::ppoll(&p, 1, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A poll that timed out loops back so remainingNs, now zero, yields ETIMEDOUT.
    if (r == 0) continue;  // the deadline check above decides
    int soError = 0;
    socklen_t len = sizeof soError;
    // POLLOUT only says the attempt is over; SO_ERROR holds its outcome, 0 on success.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return errno;
    return soError;
  }
}

Result<ConnPtr> dialAddress(const addrinfo& ai, std::uint16_t port, std::int64_t deadlineTicks) {
  sockaddr_storage ss{};
  // getaddrinfo was called without a service, so the port is patched into a copy of each address
  // here.
  std::memcpy(&ss, ai.ai_addr, ai.ai_addrlen);
  if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(port);
  if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(port);
  std::string target = formatSockaddr(ss, static_cast<socklen_t>(ai.ai_addrlen));

  UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) {
    return errorf(netKindFromErrno(errno), "dial tcp {}: socket: {}", target, errnoText(errno));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int err = 0;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(ai.ai_addrlen)) !=
      0) {
    err = errno;
    // An interrupted connect keeps going in the kernel, so it is awaited like one in progress.
    if (err == EINPROGRESS || err == EINTR) err = awaitConnect(fd.get(), deadlineTicks);
  }
  // Only an ETIMEDOUT that coincides with a passed deadline is reported as "i/o timeout"; a kernel
  // ETIMEDOUT before the deadline falls to the connect error below, still of kind timeout through
  // netKindFromErrno.
  if (err == ETIMEDOUT && deadlineTicks != kNoDeadlineTicks && remainingNs(deadlineTicks) == 0) {
    return errorf(ErrorKind::timeout, "dial tcp {}: i/o timeout", target);
  }
  if (err != 0) {
    return errorf(netKindFromErrno(err), "dial tcp {}: connect: {}", target, errnoText(err));
  }
  // adopt takes ownership at once and closes the descriptor itself if it fails.
  auto conn = SocketConn::adopt(fd.release(), "tcp");
  if (!conn) return Error::wrap(fmt::format("dial tcp {}", target), conn.error());
  return ConnPtr(std::move(*conn));
}

// A listening socket with a wake-up descriptor for close().
class SocketListener final : public Listener {
 public:
  SocketListener(int fd, int wake, std::string network, std::string address, std::uint16_t port,
                 std::string unixPath)
      : fd_(fd),
        wake_(wake),
        network_(std::move(network)),
        address_(std::move(address)),
        port_(port),
        unixPath_(std::move(unixPath)) {
    // The socket file's device and inode are recorded now so close() can tell whether the path
    // still names this socket.
    struct stat st {};
    if (!unixPath_.empty() && ::stat(unixPath_.c_str(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }
  // No call can be in flight while the object is destroyed, so the descriptors are released
  // regardless of inFlight_.
  ~SocketListener() override {
    close();
    std::lock_guard lock(mu_);
    releaseLocked();
  }

  Result<ConnPtr> accept() override {
    if (!enter()) return closedError();
    struct Leave {
      SocketListener* l;
      ~Leave() { l->leave(); }
    } guard{this};
    for (;;) {
      // Checked on every pass because a close() may have woken the poll below.
      if (closed_.load()) return closedError();
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        if (network_ == "tcp") {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        auto conn = SocketConn::adopt(c, network_);
        if (!conn) return Error::wrap(fmt::format("accept {} {}", network_, address_), conn.error());
        return ConnPtr(std::move(*conn));
      }
      int err = errno;
      // ECONNABORTED means a queued connection went away before it was taken; the listener itself
      // is unaffected, so it retries.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        // An error arriving after close() is reported as the closed error, matching the check at
        // the top of the loop.
        if (closed_.load()) return closedError();
        return errorf(netKindFromErrno(err), "accept {} {}: {}", network_, address_, errnoText(err));
      }
      // No time-out: accept waits until a connection is queued or close() signals the wake
      // descriptor.
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::ppoll(p, 2, nullptr, nullptr) < 0 && errno != EINTR) {
        return errorf(netKindFromErrno(errno), "accept {} {}: poll: {}", network_, address_,
                      errnoText(errno));
      }
      if (p[1].revents) drainWake(wake_);
    }
  }

  void close() override {
    std::lock_guard lock(mu_);
    // exchange makes every call after the first a no-op.
    if (closed_.exchange(true)) return;
    signalWake(wake_);
    if (!unixPath_.empty()) {
      // Remove the socket file only while it is still the one this listener made.
      struct stat st {};
      if (::stat(unixPath_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
        ::unlink(unixPath_.c_str());
      }
    }
    // With an accept still running, its leave() releases the descriptors instead, once the count
    // falls to zero.
    if (inFlight_ == 0) releaseLocked();
  }

  std::string address() const override { return address_; }
  std::uint16_t port() const override { return port_; }

 private:
  // enter fails once closed, so no call starts after close(); leave closes the descriptors when
  // the last call of a closed listener returns.
  bool enter() {
    std::lock_guard lock(mu_);
    if (closed_.load()) return false;
    ++inFlight_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0 && closed_.load()) releaseLocked();
  }
  void releaseLocked() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    fd_ = wake_ = -1;
  }
  Error closedError() const {
    return errorf(ErrorKind::closed, "accept {} {}: use of closed network connection", network_, address_);
  }

  std::mutex mu_;
  int inFlight_ = 0;  // GUARDED_BY(mu_)
  // Read without the mutex in accept's loop; written under it.
  std::atomic<bool> closed_{false};
  int fd_;
  int wake_;
  std::string network_;
  std::string address_;
  std::uint16_t port_;
  std::string unixPath_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// |fd| is released only after the eventfd exists, so on failure the caller's UniqueFd still closes
// the socket.
Result<std::unique_ptr<Listener>> makeListener(UniqueFd& fd, std::string network, std::string address,
                                               std::uint16_t port, std::string unixPath) {
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    return errorf(netKindFromErrno(errno), "listen {} {}: eventfd: {}", network, address, errnoText(errno));
  }
  return std::unique_ptr<Listener>(std::make_unique<SocketListener>(
      fd.release(), wake, std::move(network), std::move(address), port, std::move(unixPath)));
}

}  // namespace

// ---- SocketConn ----

Result<std::unique_ptr<SocketConn>> SocketConn::adopt(int fd, std::string network) {
  // Each descriptor stays in a UniqueFd until every step has worked, so a failure leaves none
  // open, |fd| included.
  UniqueFd owned(fd);
  if (auto s = setNonBlocking(fd); !s) return s.error();
  UniqueFd readWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (readWake.get() < 0) return errorf(netKindFromErrno(errno), "eventfd: {}", errnoText(errno));
  // Separate wake descriptors let close() or a deadline change wake a blocked reader and a blocked
  // writer independently.
  UniqueFd writeWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (writeWake.get() < 0) return errorf(netKindFromErrno(errno), "eventfd: {}", errnoText(errno));
  return std::unique_ptr<SocketConn>(
      new SocketConn(owned.release(), readWake.release(), writeWake.release(), std::move(network)));
}

// Both deadlines start unset; addresses are captured here and never refreshed.
SocketConn::SocketConn(int fd, int readWake, int writeWake, std::string network)
    : fd_(fd),
      readWake_(readWake),
      writeWake_(writeWake),
      readDeadline_(kNoDeadlineTicks),
      writeDeadline_(kNoDeadlineTicks),
      network_(std::move(network)),
      local_(localName(fd)),
      remote_(peerName(fd)) {}

SocketConn::~SocketConn() {
  close();
  std::lock_guard lock(mu_);
  releaseLocked();
}

bool SocketConn::enter() {
  std::lock_guard lock(mu_);
  if (closed_.load()) return false;
  ++inFlight_;
  return true;
}

void SocketConn::leave() {
  std::lock_guard lock(mu_);
  if (--inFlight_ == 0 && closed_.load()) releaseLocked();
}

void SocketConn::releaseLocked() {
  // Each slot is set to -1 so a second release, e.g. from the destructor after leave() already
  // released, closes nothing.
  for (int* fd : {&fd_, &readWake_, &writeWake_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void SocketConn::close() {
  std::lock_guard lock(mu_);
  if (closed_.exchange(true)) return;
  // The peer sees the end of the stream now, even while a call still holds the descriptor.
  ::shutdown(fd_, SHUT_RDWR);
  signalWake(readWake_);
  signalWake(writeWake_);
  // As in the listener, a running read or write closes the descriptors in its leave().
  if (inFlight_ == 0) releaseLocked();
}

void SocketConn::setReadDeadline(TimePoint t) {
  std::lock_guard lock(mu_);
  // Announced waiters are read after the store and a waiter reads the deadline
  // after announcing itself, so either it sees the new deadline or it is woken.
  readDeadline_.store(ticksOf(t));
  if (!closed_.load() && readWaiters_.load() > 0) signalWake(readWake_);
}

void SocketConn::setWriteDeadline(TimePoint t) {
  std::lock_guard lock(mu_);
  writeDeadline_.store(ticksOf(t));
  // Same publish-then-wake order as setReadDeadline, for blocked writers.
  if (!closed_.load() && writeWaiters_.load() > 0) signalWake(writeWake_);
}

// Texts take the form "<op> <network> <local>-><remote>: <reason>".
Error SocketConn::opError(std::string_view op, std::string_view reason, ErrorKind kind) const {
  return errorf(kind, "{} {} {}->{}: {}", op, network_, local_, remote_, reason);
}

Error SocketConn::sysOpError(std::string_view op, int errnum) const {
  return opError(op, errnoText(errnum), netKindFromErrno(errnum));
}

Status SocketConn::checkUsable(std::string_view op, const std::atomic<std::int64_t>& deadline) const {
  // Closed is reported before a passed deadline; a deadline already reached fails every call until
  // a later one is set.
  if (closed_.load()) return opError(op, "use of closed network connection", ErrorKind::closed);
  auto dl = deadline.load();
  if (dl != kNoDeadlineTicks && Clock::now().time_since_epoch().count() >= dl) {
    return opError(op, "i/o timeout", ErrorKind::timeout);
  }
  return {};
}

Status SocketConn::waitFor(std::string_view op, short events, int wake, std::atomic<int>& waiters,
                           const std::atomic<std::int64_t>& deadline) {
  // The waiter is counted before the deadline is read, the order setReadDeadline relies on; the
  // guard uncounts it on every return.
  waiters.fetch_add(1);
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{waiters};
  if (auto s = checkUsable(op, deadline); !s) return s;
  auto dl = deadline.load();
  pollfd p[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
  timespec ts{};
  timespec* tsp = nullptr;
  if (dl != kNoDeadlineTicks) {
    ts = toTimespec(remainingNs(dl));
    tsp = &ts;
  }
  // A time-out, an interrupt or a wake all return success: the caller loops back to checkUsable,
  // which reports the closure or the passed deadline.
  if (::ppoll(p, 2, tsp, nullptr) < 0 && errno != EINTR) {
    int err = errno;
    return opError(op, fmt::format("poll: {}", errnoText(err)), netKindFromErrno(err));
  }
  // Draining here keeps a consumed signal from waking the next wait at once.
  if (p[1].revents) drainWake(wake);
  return {};
}

Result<size_t> SocketConn::read(std::span<std::uint8_t> buf) {
  if (!enter()) return opError("read", "use of closed network connection", ErrorKind::closed);
  struct Leave {
    SocketConn* c;
    ~Leave() { c->leave(); }
  } guard{this};
  // An empty buffer returns 0 without touching the socket.
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (auto s = checkUsable("read", readDeadline_); !s) return s.error();
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    int err = n == 0 ? 0 : errno;
    // After close() the socket is shut down, which looks like an end of stream or an error.
    if (closed_.load()) return opError("read", "use of closed network connection", ErrorKind::closed);
    // recv returning 0 on a non-empty buffer is the peer's end of stream.
    if (n == 0) return Error("EOF", ErrorKind::endOfInput);
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return sysOpError("read", err);
    if (auto s = waitFor("read", POLLIN, readWake_, readWaiters_, readDeadline_); !s) return s.error();
  }
}

Status SocketConn::write(std::span<const std::uint8_t> data) {
  if (!enter()) return opError("write", "use of closed network connection", ErrorKind::closed);
  struct Leave {
    SocketConn* c;
    ~Leave() { c->leave(); }
  } guard{this};
  size_t off = 0;
  while (off < data.size()) {
    if (auto s = checkUsable("write", writeDeadline_); !s) return s;
    // MSG_NOSIGNAL turns a write to a dropped peer into EPIPE, reported as reset, instead of a
    // SIGPIPE; a short send just advances |off|.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (closed_.load()) return opError("write", "use of closed network connection", ErrorKind::closed);
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return sysOpError("write", err);
    if (auto s = waitFor("write", POLLOUT, writeWake_, writeWaiters_, writeDeadline_); !s) return s;
  }
  return {};
}

// ---- dial ----

Result<ConnPtr> dialTCP(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout) {
  std::string h = stripBrackets(host);
  // A zero or negative time-out means no deadline; one deadline is shared by every address tried.
  std::int64_t deadline = timeout.count() > 0 ? ticksOf(Clock::now() + timeout) : kNoDeadlineTicks;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (gai != 0) {
    // EAI_SYSTEM carries its cause in errno; other codes have their own text. Every lookup failure
    // is kind notFound.
    std::string reason = gai == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(gai);
    return errorf(ErrorKind::notFound, "dial tcp {}: lookup {}: {}", joinHostPort(h, port), h, reason);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  std::optional<Error> first;
  // Addresses are tried in getaddrinfo's order and the first failure is kept, e.g. a refusal on
  // the first and a timeout on the second returns the refusal.
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto conn = dialAddress(*ai, port, deadline);
    if (conn) return conn;
    if (!first) first = conn.error();
    if (conn.error().kind() == ErrorKind::timeout) break;  // the time is used up
  }
  if (!first) return errorf(ErrorKind::notFound, "dial tcp {}: no suitable address", joinHostPort(h, port));
  return *first;
}

Result<ConnPtr> dialUnix(std::string_view path, std::chrono::milliseconds timeout) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL that the zeroed sockaddr supplies.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return errorf(ErrorKind::invalidArgument, "dial unix {}: invalid socket path length {}", path,
                  path.size());
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Created without SOCK_NONBLOCK, unlike the other sockets here; adopt switches it to
  // non-blocking after connecting.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    return errorf(netKindFromErrno(errno), "dial unix {}: socket: {}", path, errnoText(errno));
  // A Unix connect completes at once unless the listener's backlog is full; a
  // blocking connect then waits up to the send time-out.
  std::int64_t deadline = timeout.count() > 0 ? ticksOf(Clock::now() + timeout) : kNoDeadlineTicks;
  for (;;) {
    timeval tv{};
    if (deadline != kNoDeadlineTicks) {
      auto left = remainingNs(deadline);
      if (left == 0) return errorf(ErrorKind::timeout, "dial unix {}: i/o timeout", path);
      tv.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      tv.tv_usec = static_cast<suseconds_t>((left % 1'000'000'000) / 1000);
      // A zero timeval means no time-out, so a remainder below one microsecond is rounded up to
      // one microsecond.
      if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    }
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EINPROGRESS) {
      // Without a deadline the zero timeval lets connect wait without limit, so an EAGAIN here is
      // simply retried.
      if (deadline == kNoDeadlineTicks) continue;
      return errorf(ErrorKind::timeout, "dial unix {}: i/o timeout", path);
    }
    return errorf(netKindFromErrno(err), "dial unix {}: connect: {}", path, errnoText(err));
  }
  timeval none{};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  auto conn = SocketConn::adopt(fd.release(), "unix");
  if (!conn) return Error::wrap(fmt::format("dial unix {}", path), conn.error());
  return ConnPtr(std::move(*conn));
}

// ---- listen ----

Result<std::unique_ptr<Listener>> listenTCP(std::string_view host, std::uint16_t port) {
  std::string h = stripBrackets(host);
  std::string where = joinHostPort(h, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // With an empty host AI_PASSIVE yields a wildcard address; AI_NUMERICSERV keeps the port from
  // being looked up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    std::string reason = gai == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(gai);
    return errorf(ErrorKind::notFound, "listen tcp {}: lookup {}: {}", where, h, reason);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  const addrinfo* ai = res;
  while (ai && ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ai = ai->ai_next;
  if (!ai) return errorf(ErrorKind::notFound, "listen tcp {}: no suitable address", where);

  UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0)
    return errorf(netKindFromErrno(errno), "listen tcp {}: socket: {}", where, errnoText(errno));
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return errorf(netKindFromErrno(errno), "listen tcp {}: setsockopt(SO_REUSEADDR): {}", where,
                  errnoText(errno));
  }
  if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    return errorf(netKindFromErrno(errno), "listen tcp {}: bind: {}", where, errnoText(errno));
  }
  if (::listen(fd.get(), kListenBacklog) != 0) {
    return errorf(netKindFromErrno(errno), "listen tcp {}: listen: {}", where, errnoText(errno));
  }
  // The bound address is read back so a requested port of 0 reports the port the kernel picked.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  std::uint16_t bound = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port)
                                                : ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return makeListener(fd, "tcp", formatSockaddr(ss, len), bound, "");
}

Result<std::unique_ptr<Listener>> listenUnix(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return errorf(ErrorKind::invalidArgument, "listen unix {}: invalid socket path length {}", path,
                  path.size());
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  std::string p(path);
  struct stat st {};
  // lstat does not follow links; only a leftover socket is removed, so any other file at the path
  // makes bind fail.
  if (::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(p.c_str());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errorf(netKindFromErrno(errno), "listen unix {}: socket: {}", p, errnoText(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return errorf(netKindFromErrno(errno), "listen unix {}: bind: {}", p, errnoText(errno));
  }
  if (::listen(fd.get(), kListenBacklog) != 0) {
    int err = errno;
    ::unlink(p.c_str());
    return errorf(netKindFromErrno(err), "listen unix {}: listen: {}", p, errnoText(err));
  }
  // Port 0; the path doubles as unixPath so close() can unlink it.
  return makeListener(fd, "unix", p, 0, p);
}

std::pair<ConnPtr, ConnPtr> socketPair() {
  int fds[2];
  // Failure here aborts the process instead of returning an error.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    printErr(fmt::format("socketpair: {}\n", errnoText(errno)));
    std::abort();
  }
  auto a = SocketConn::adopt(fds[0], "unix");
  auto b = SocketConn::adopt(fds[1], "unix");
  if (!a || !b) {
    printErr(fmt::format("socketpair: {}\n", (!a ? a.error() : b.error()).message()));
    std::abort();
  }
  return {std::move(*a), std::move(*b)};
}

int raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  // Aims the soft limit at the hard limit; an unlimited hard limit uses fs.nr_open, or 1 << 20
  // when that cannot be read.
  rlim_t target = rl.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses "unlimited"; its ceiling is fs.nr_open.
    target = 1 << 20;
    if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
      unsigned long v = 0;
      if (std::fscanf(f, "%lu", &v) == 1 && v > 0) target = v;
      std::fclose(f);
    }
  }
  if (target > rl.rlim_cur) {
    rlimit want = rl;
    want.rlim_cur = target;
    // If setrlimit refuses, the old soft limit is what gets reported.
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl.rlim_cur = target;
  }
  constexpr rlim_t kIntMax = static_cast<rlim_t>(std::numeric_limits<int>::max());
  // The result is clamped to int, and -1 means getrlimit failed; e.g. soft 1024 and hard 4096 give
  // 4096.
  return static_cast<int>(rl.rlim_cur > kIntMax ? kIntMax : rl.rlim_cur);
}

}  // namespace corvane::net
