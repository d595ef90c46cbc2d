// TCP and Unix-socket connections and listeners over file descriptors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/hostport.hpp"
#include "net/conn.hpp"

namespace corvane::net {

// A Conn over a connected stream socket (TCP or Unix). The descriptor is
// non-blocking; reads and writes wait in poll() together with an internal
// wake-up descriptor per direction, so that close() from another thread and a
// deadline changed while a call is blocked take effect at once.
//
// close() shuts the socket down (the peer sees the end of the stream at once)
// and fails every pending and later call with ErrorKind::closed. The descriptor
// itself is released by the last call in flight, or by close() when none is, so
// a blocked call never touches a descriptor number that was reused elsewhere.
//
// Error texts follow the form "<op> <network> <local>-><remote>: <reason>":
//   end of stream           -> ErrorKind::endOfInput "EOF"
//   passed deadline         -> ErrorKind::timeout    "read tcp 127.0.0.1:5->127.0.0.1:6: i/o timeout"
//   after close()           -> ErrorKind::closed     "... use of closed network connection"
//   peer reset              -> ErrorKind::reset      "... connection reset by peer" (or "broken pipe")
class SocketConn final : public Conn {
 public:
  // Takes ownership of connected socket |fd|; |network| is "tcp" or "unix".
  // Returns an error (and closes |fd|) when the wake-up descriptors cannot be made.
  static Result<std::unique_ptr<SocketConn>> adopt(int fd, std::string network);
  ~SocketConn() override;

  Result<size_t> read(std::span<std::uint8_t> buf) override;
  using Conn::write;
  Status write(std::span<const std::uint8_t> data) override;
  void close() override;
  void setReadDeadline(TimePoint t) override;
  void setWriteDeadline(TimePoint t) override;
  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }

  // "tcp" or "unix".
  const std::string& network() const { return network_; }

 private:
  SocketConn(int fd, int readWake, int writeWake, std::string network);

  // Marks a call in flight; false when the connection is closed.
  bool enter();
  // Ends a call; releases the descriptors when close() came meanwhile and this was the last call.
  void leave();
  void releaseLocked();
  Error opError(std::string_view op, std::string_view reason, ErrorKind kind) const;
  Error sysOpError(std::string_view op, int errnum) const;
  // Fails with the closed or time-out error when the connection is closed or
  // |deadline| has passed; otherwise waits until |fd_| has |events| (or an
  // error), |wake| is signalled or the deadline passes, and returns so that
  // the caller tries again. |waiters| counts the threads waiting on |wake|.
  Status waitFor(std::string_view op, short events, int wake, std::atomic<int>& waiters,
                 const std::atomic<std::int64_t>& deadline);
  Status checkUsable(std::string_view op, const std::atomic<std::int64_t>& deadline) const;

  std::mutex mu_;     // guards inFlight_, closed_ and the descriptors' release
  int inFlight_ = 0;  // GUARDED_BY(mu_)
  std::atomic<bool> closed_{false};
  int fd_;
  int readWake_;                             // eventfd: a new read deadline or close()
  int writeWake_;                            // eventfd: a new write deadline or close()
  std::atomic<std::int64_t> readDeadline_;   // Clock ticks; max = none
  std::atomic<std::int64_t> writeDeadline_;  // Clock ticks; max = none
  // Threads in waitFor for each direction: a new deadline wakes them, and costs
  // no system call when nobody waits.
  std::atomic<int> readWaiters_{0};
  std::atomic<int> writeWaiters_{0};
  std::string network_;
  std::string local_;
  std::string remote_;
};

// Connects over TCP to |host| (an IPv4 or IPv6 literal, with or without brackets,
// or a name such as "localhost") and |port| within |timeout| (zero or less: no
// limit), trying each address of the host in turn. TCP_NODELAY is on.
// Errors: "dial tcp 127.0.0.1:27015: connect: connection refused" (ErrorKind::refused),
// "dial tcp 10.1.2.3:80: i/o timeout" (ErrorKind::timeout), or the failing call and its errno text.
Result<ConnPtr> dialTCP(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout);

// Connects to the Unix stream socket at |path| within |timeout| (zero or less: no limit).
// Errors: "dial unix /path: connect: no such file or directory" (ErrorKind::notFound), ...
Result<ConnPtr> dialUnix(std::string_view path, std::chrono::milliseconds timeout);

// A listening socket. accept() blocks until a connection arrives; close() from
// any thread wakes it with ErrorKind::closed ("accept tcp 127.0.0.1:5: use of
// closed network connection"). The destructor closes.
class Listener {
 public:
  virtual ~Listener() = default;
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  virtual Result<ConnPtr> accept() = 0;
  virtual void close() = 0;
  // "ip:port" (IPv6 in brackets) or the socket path.
  virtual std::string address() const = 0;
  // The TCP port (the chosen one after listening on port 0); 0 for a Unix socket.
  virtual std::uint16_t port() const = 0;
};

// Listens on TCP |host|:|port| (port 0: an ephemeral port) with SO_REUSEADDR
// and a backlog of 1024. Accepted connections have TCP_NODELAY on.
Result<std::unique_ptr<Listener>> listenTCP(std::string_view host, std::uint16_t port);
// Listens on the Unix socket |path|, removing a stale socket file there first
// (a file that is not a socket is left alone and the bind fails). close()
// removes the socket file.
Result<std::unique_ptr<Listener>> listenUnix(std::string_view path);

// Two connected Unix stream sockets, for tests. Aborts when the process is out of descriptors.
std::pair<ConnPtr, ConnPtr> socketPair();

// Raises the soft limit on open descriptors to the hard limit; returns the soft limit now in force.
int raiseOpenFileLimit();

// "host:port", with the host in square brackets when it contains a colon.
using corvane::joinHostPort;

}  // namespace corvane::net
