/*
 * Tests the socket layer's connections and listeners on Unix socket pairs, loopback TCP and Unix
 * path sockets. Deadlines and close, set from another thread, must wake calls already blocked in
 * read, write or accept. Errors must carry a kind and a message naming the operation and the
 * addresses. readFull must tell a clean end from one mid-buffer, and closing must release
 * descriptors and Unix socket files. Blocking calls run under std::async and are collected through
 * await, so a hang aborts the run instead of stalling it.
 */
#include "net/socket.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/conn.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;

// Waits for |f| at most |limit|; a call that never returns fails the test instead of hanging it.
template <typename T>
T await(std::future<T>& f, std::chrono::milliseconds limit = 5s) {
  // A future from std::async blocks in its destructor until the task ends, so a stuck call would
  // hang the test; aborting is the only way out.
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return within " << limit.count() << " ms";
    std::abort();  // the blocked thread cannot be joined
  }
  return f.get();
}

int openDescriptors() {
  int n = 0;
  // Counts this process's open descriptors. The one opendir holds is counted on every call, so
  // comparing two counts cancels it, and the leading-dot check skips '.' and '..'.
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// A temporary directory removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-net-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why a mutable copy of the template is passed.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Fills the peer's receive buffer and our send buffer so that the next write blocks.
void fillSendBuffer(Conn& conn) {
  // Writes 64 KiB chunks under a 50 ms deadline until one times out, meaning both buffers are
  // full. The deadline is then cleared, so later writes block until something else wakes them.
  std::vector<std::uint8_t> chunk(64 * 1024, 'x');
  conn.setWriteDeadline(after(50ms));
  for (;;) {
    auto s = conn.write(chunk);
    if (!s) {
      ASSERT_TRUE(s.error().is(ErrorKind::timeout)) << s.error().message();
      break;
    }
  }
  conn.setWriteDeadline(kNoDeadline);
}

TEST(SocketConn, DeadlineInThePastWakesPendingReadAndNewDeadlineMakesItUsable) {
  auto [a, b] = socketPair();
  std::uint8_t buf[8];
  // The read starts with no deadline and blocks; moving the deadline into the past from this
  // thread must wake it.
  auto pending = std::async(std::launch::async, [&, &a = a] { return a->read(buf); });
  std::this_thread::sleep_for(50ms);
  a->setReadDeadline(Clock::now() - 1s);
  auto r = await(pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
  EXPECT_EQ(r.error().message(), "read unix @->@: i/o timeout");

  // The passed deadline also fails the following read, even with data waiting.
  ASSERT_TRUE(b->write("hi"));
  // The deadline stays in the past, so this read fails although 'hi' is waiting. Clearing the
  // deadline makes the same data readable.
  r = a->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);

  a->setReadDeadline(kNoDeadline);
  r = a->read(buf);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::string(buf, buf + *r), "hi");
}

TEST(SocketConn, DeadlineThatPassesWhileBlockedFailsReadAndWrite) {
  auto [a, b] = socketPair();
  std::uint8_t buf[8];
  a->setReadDeadline(after(100ms));
  auto r = a->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);

  // Filling the buffers first makes the write below really block, so only the deadline can end it.
  fillSendBuffer(*a);
  a->setWriteDeadline(after(100ms));
  auto w = a->write("more");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::timeout);
  EXPECT_EQ(w.error().message(), "write unix @->@: i/o timeout");
}

TEST(SocketConn, DeadlineMovedLaterWhileBlockedKeepsReadWaiting) {
  auto [a, b] = socketPair();
  a->setReadDeadline(after(300ms));
  std::uint8_t buf[8];
  auto pending = std::async(std::launch::async, [&, &a = a] { return a->read(buf); });
  std::this_thread::sleep_for(20ms);
  // The deadline is cleared while the read is blocked. The data arrives at about 420 ms, past the
  // original 300 ms, and the read still succeeds with its 4 bytes.
  a->setReadDeadline(kNoDeadline);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(b->write("late"));
  auto r = await(pending);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 4u);
}

TEST(SocketConn, CloseFromAnotherThreadWakesBlockedReadAndWrite) {
  auto [a, b] = socketPair();
  // With the buffers full, the writing thread blocks too, so close must wake both calls.
  fillSendBuffer(*a);
  std::uint8_t buf[8];
  auto reading = std::async(std::launch::async, [&, &a = a] { return a->read(buf); });
  auto writing = std::async(std::launch::async, [&, &a = a] { return a->write("blocked"); });
  std::this_thread::sleep_for(50ms);
  a->close();
  a->close();  // idempotent
  auto r = await(reading);
  auto w = await(writing);
  ASSERT_FALSE(r);
  ASSERT_FALSE(w);
  EXPECT_EQ(r.error().kind(), ErrorKind::closed);
  EXPECT_EQ(r.error().message(), "read unix @->@: use of closed network connection");
  EXPECT_EQ(w.error().kind(), ErrorKind::closed);
  EXPECT_EQ(w.error().message(), "write unix @->@: use of closed network connection");

  // Later calls fail the same way, and the peer sees the end of the stream.
  r = a->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::closed);
  // The peer must drain the bytes written by fillSendBuffer before it reaches the end of stream,
  // hence the loop.
  std::vector<std::uint8_t> sink(1 << 20);
  for (;;) {
    auto n = b->read(sink);
    if (!n) {
      EXPECT_EQ(n.error().kind(), ErrorKind::endOfInput);
      EXPECT_EQ(n.error().message(), "EOF");
      break;
    }
  }
}

TEST(SocketConn, CloseWhileCallsAreBlockedReleasesEveryDescriptor) {
  int before = openDescriptors();
  // Twenty rounds of closing a pair while a read is blocked. Each pair is destroyed at the end of
  // its round, and the final count must match the first, so no descriptor stays open.
  for (int i = 0; i < 20; ++i) {
    auto [a, b] = socketPair();
    std::uint8_t buf[8];
    auto reading = std::async(std::launch::async, [&, &a = a] { return a->read(buf); });
    std::this_thread::sleep_for(1ms);
    a->close();
    EXPECT_FALSE(await(reading));
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(ReadFull, TellsEndOfStreamFromEndInTheMiddle) {
  struct Case {
    std::string name;
    std::string sent;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"nothing sent", "", ErrorKind::endOfInput, "EOF"},
      {"part sent", "ab", ErrorKind::unexpectedEndOfInput, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socketPair();
    ASSERT_TRUE(b->write(c.sent));
    b->close();
    std::uint8_t buf[4];
    // No bytes before the end gives EOF; some but not all of the 4 gives unexpected EOF.
    auto s = readFull(*a, buf);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().message(), c.message);
  }
  auto [a, b] = socketPair();
  ASSERT_TRUE(b->write("ab"));
  // 'cd' arrives 20 ms after 'ab', so readFull must keep reading across separate arrivals until
  // the buffer is full.
  auto late = std::async(std::launch::async, [&, &b = b] {
    std::this_thread::sleep_for(20ms);
    return b->write("cd");
  });
  std::uint8_t buf[4];
  ASSERT_TRUE(readFull(*a, buf));
  EXPECT_EQ(std::string(buf, buf + 4), "abcd");
  EXPECT_TRUE(await(late));
}

TEST(DialTCP, RefusedNamesTheAddressAndTheCall) {
  // Port 0 lets the kernel pick a free port. Closing the listener leaves nothing there, so the
  // dial is refused.
  auto l = listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().message();
  std::uint16_t port = (*l)->port();
  (*l)->close();
  auto c = dialTCP("127.0.0.1", port, 1s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ErrorKind::refused);
  EXPECT_EQ(c.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
}

TEST(DialTCP, TimesOutWhenTheListenerQueueIsFull) {
  // A listener with a backlog of 0 that never accepts: once its queue is full the
  // kernel drops further handshakes, so a connect waits until our time limit.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Backlog 0 with no accept: the first dials may complete into the queue, and later ones get no
  // answer until the 300 ms limit.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::uint16_t port = ntohs(sa.sin_port);

  std::vector<ConnPtr> held;
  std::optional<Error> timedOut;
  // Successful connections are kept in held so the queue stays full. The loop stops at the first
  // time-out or after eight tries.
  for (int i = 0; i < 8 && !timedOut; ++i) {
    auto c = dialTCP("127.0.0.1", port, 300ms);
    if (c) {
      held.push_back(std::move(*c));
    } else {
      timedOut = c.error();
    }
  }
  ::close(lfd);
  // If every dial succeeded there is no time-out to check, so the test is skipped.
  if (!timedOut)
    GTEST_SKIP() << "this kernel accepted every connection to a full queue; no time-out to observe";
  EXPECT_EQ(timedOut->kind(), ErrorKind::timeout);
  EXPECT_EQ(timedOut->message(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", port));
}

TEST(DialTCP, AddressesOfBothEndsAgree) {
  struct Case {
    std::string host;
    std::string shown;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"localhost", ""}, {"::1", "[::1]"}, {"[::1]", "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto l = listenTCP(c.host == "localhost" ? "127.0.0.1" : c.host, 0);
    // A listen failure for an IPv6 host skips the rest of the test, including any later case.
    if (!l && c.host.find(':') != std::string::npos) {
      GTEST_SKIP() << "no IPv6 loopback here: " << l.error().message();
    }
    ASSERT_TRUE(l) << l.error().message();
    auto client = dialTCP(c.host, (*l)->port(), 2s);
    ASSERT_TRUE(client) << client.error().message();
    auto server = (*l)->accept();
    ASSERT_TRUE(server) << server.error().message();
    // Each end's view of the other must match, and the listener's address must equal the accepted
    // connection's local one.
    EXPECT_EQ((*client)->remoteAddress(), (*server)->localAddress());
    EXPECT_EQ((*client)->localAddress(), (*server)->remoteAddress());
    EXPECT_EQ((*l)->address(), (*server)->localAddress());
    if (!c.shown.empty()) {
      EXPECT_EQ((*client)->remoteAddress(), fmt::format("{}:{}", c.shown, (*l)->port()));
    }
    ASSERT_TRUE((*client)->write("ping"));
    std::uint8_t buf[4];
    ASSERT_TRUE(readFull(**server, buf));
    EXPECT_EQ(std::string(buf, buf + 4), "ping");
  }
}

TEST(SocketConn, PeerResetIsReportedAsReset) {
  auto l = listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // The peer side is a plain socket so that it can close with an abortive reset.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons((*l)->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto conn = (*l)->accept();
  ASSERT_TRUE(conn);
  // l_onoff 1 with l_linger 0 makes close send a reset instead of a normal end of stream.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  std::uint8_t buf[8];
  auto r = (*conn)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::reset);
  EXPECT_EQ(r.error().message(), fmt::format("read tcp {}->{}: connection reset by peer",
                                             (*conn)->localAddress(), (*conn)->remoteAddress()));
  // After the reset, a write fails with the same kind.
  auto w = (*conn)->write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::reset) << w.error().message();
}

TEST(Listener, CloseFromAnotherThreadWakesAccept) {
  auto l = listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // Blocks in accept with no client; closing from this thread must wake it with closed.
  auto accepting = std::async(std::launch::async, [&] { return (*l)->accept(); });
  std::this_thread::sleep_for(50ms);
  (*l)->close();
  auto c = await(accepting);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ErrorKind::closed);
  EXPECT_EQ(c.error().message(),
            fmt::format("accept tcp 127.0.0.1:{}: use of closed network connection", (*l)->port()));
}

TEST(Listener, TCPPortInUseNamesTheCall) {
  auto l = listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // A second listener on the same port fails at bind, and the message names both the address and
  // the call.
  auto again = listenTCP("127.0.0.1", (*l)->port());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", (*l)->port()));
}

TEST(UnixSocket, ListenReplacesStaleSocketDialsAndRemovesItsFileOnClose) {
  TempDir dir;
  std::string path = (dir.path / "mux.sock").string();
  {
    // A socket file left behind by a process that is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    // Binding creates the socket file, and closing without unlinking leaves it behind with no
    // listener on it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  // listenUnix must replace the stale file rather than fail with address in use.
  auto l = listenUnix(path);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->address(), path);
  // Unix listeners have no port and report 0.
  EXPECT_EQ((*l)->port(), 0);
  auto client = dialUnix(path, 1s);
  ASSERT_TRUE(client) << client.error().message();
  auto server = (*l)->accept();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ((*client)->remoteAddress(), path);
  EXPECT_EQ((*server)->localAddress(), path);
  ASSERT_TRUE((*client)->write("hello"));
  std::uint8_t buf[5];
  ASSERT_TRUE(readFull(**server, buf));
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  (*l)->close();
  // Closing the listener removes the socket file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UnixSocket, ListenLeavesAFileThatIsNotASocket) {
  TempDir dir;
  std::string path = (dir.path / "not-a-socket").string();
  { std::ofstream(path) << "data"; }
  // A regular file at the path is not removed: bind fails with address in use and the file still
  // exists.
  auto l = listenUnix(path);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), fmt::format("listen unix {}: bind: address already in use", path));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(UnixSocket, DialMissingPathIsNotFound) {
  TempDir dir;
  std::string path = (dir.path / "missing.sock").string();
  auto c = dialUnix(path, 1s);
  ASSERT_FALSE(c);
  // A missing path gives notFound, with the connect error text in the message.
  EXPECT_EQ(c.error().kind(), ErrorKind::notFound);
  EXPECT_EQ(c.error().message(), fmt::format("dial unix {}: connect: no such file or directory", path));
}

TEST(OpenFileLimit, RaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // raiseOpenFileLimit returns the new soft limit, which must equal getrlimit's. With a finite
  // hard limit the soft limit is raised all the way to it; otherwise it only must not drop.
  int now = raiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(static_cast<rlim_t>(now), after.rlim_cur);
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
}

TEST(JoinHostPort, BracketsAddressesWithColons) {
  EXPECT_EQ(joinHostPort("127.0.0.1", 62078), "127.0.0.1:62078");
  // A host containing a colon is bracketed so the port separator stays unambiguous; port 0 is
  // printed as is.
  EXPECT_EQ(joinHostPort("fd00::1", 58783), "[fd00::1]:58783");
  EXPECT_EQ(joinHostPort("localhost", 0), "localhost:0");
}

}  // namespace
}  // namespace corvane::net
