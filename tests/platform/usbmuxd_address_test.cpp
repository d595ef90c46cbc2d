/*
 * Tests the parsing, canonical text form, environment lookup and dialing of the usbmuxd socket
 * address. `parseUsbmuxdAddress` turns a string into a Unix path or a TCP host and port, and
 * `text()` gives a canonical form that parses back to the same value. `usbmuxdAddress` reads
 * `USBMUXD_SOCKET_ADDRESS` and falls back to the default socket when the variable is unset.
 * `dialUsbmuxd` resolves the address the same way and connects, so its parse and connect errors
 * are checked alongside a real listener of each kind.
 */
#include "platform/usbmuxd_address.hpp"

#include <gtest/gtest.h>

#include "net/socket.hpp"
#include "platform/test_env.hpp"

namespace corvane::platform {
namespace {

// Leaves `isUnix` at its default, so the `EXPECT_EQ` checks against parsed Unix forms only pass if
// a default-constructed address is a Unix one.
UsbmuxdAddress unixAt(std::string path) {
  UsbmuxdAddress a;
  a.path = std::move(path);
  return a;
}
// TCP addresses must clear `isUnix` explicitly and carry both host and port.
UsbmuxdAddress tcpAt(std::string host, std::uint16_t port) {
  UsbmuxdAddress a;
  a.isUnix = false;
  a.host = std::move(host);
  a.port = port;
  return a;
}

TEST(UsbmuxdAddress, AcceptedForms) {
  struct Case {
    std::string value;
    UsbmuxdAddress want;
    std::string text;
  } cases[] = {
      {"", unixAt("/var/run/usbmuxd"), "UNIX:/var/run/usbmuxd"},
      {"UNIX:/tmp/mux", unixAt("/tmp/mux"), "UNIX:/tmp/mux"},
      {"unix:/tmp/mux", unixAt("/tmp/mux"), "UNIX:/tmp/mux"},
      {"unix:///tmp/mux sock", unixAt("/tmp/mux sock"), "UNIX:/tmp/mux sock"},
      {"UNIX:relative/mux", unixAt("relative/mux"), "UNIX:relative/mux"},
      {"/var/run/usbmuxd", unixAt("/var/run/usbmuxd"), "UNIX:/var/run/usbmuxd"},
      {"127.0.0.1:27015", tcpAt("127.0.0.1", 27015), "127.0.0.1:27015"},
      {"localhost:1", tcpAt("localhost", 1), "localhost:1"},
      {"[::1]:27015", tcpAt("::1", 27015), "[::1]:27015"},
      {"[fe80::1%eth0]:65535", tcpAt("fe80::1%eth0", 65535), "[fe80::1%eth0]:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto a = parseUsbmuxdAddress(c.value);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(*a, c.want);
    EXPECT_EQ(a->text(), c.text);
    // Re-parsing the canonical text catches any form that `text()` can produce but the parser
    // rejects.
    auto again = parseUsbmuxdAddress(a->text());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);
  }
}

TEST(UsbmuxdAddress, MalformedValuesAreNamed) {
  struct Case {
    std::string value, reason;
  } cases[] = {
      {"UNIX:", "missing socket path"},
      {"unix://", "a unix URL must have an empty host and an absolute path"},
      {"unix://host/tmp/mux", "a unix URL must have an empty host and an absolute path"},
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:", "missing port in address"},
      {":27015", "missing host"},
      {"::1:27015", "too many colons in address"},
      {"[::1]27015", "missing port in address"},
      {"[::1:27015", "missing ']' in address"},
      {"[]:27015", "missing host"},
      {"host:0", "port out of range"},
      {"host:65536", "port out of range"},
      {"host:99999999999999999999", "port out of range"},
      {"host:27O15", "port is not a decimal number"},
      {"host:-1", "port is not a decimal number"},
      {"tcp://host:1", "too many colons in address"},
      {"some/host:1", "malformed host"},
      {"a\nb:1", "malformed host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto a = parseUsbmuxdAddress(c.value);
    ASSERT_FALSE(a) << a->text();
    EXPECT_EQ(a.error().kind(), ErrorKind::invalidArgument);
    EXPECT_TRUE(a.error().message().ends_with(": " + c.reason)) << a.error().message();
  }
  // The rejected value is quoted in the message with `"` and `\` backslash-escaped and the tab
  // shown as `\x09`, so a control character in the variable cannot break the message.
  auto a = parseUsbmuxdAddress("a\"b\\c\td:x");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "invalid USBMUXD_SOCKET_ADDRESS \"a\\\"b\\\\c\\x09d:x\": malformed host");
}

// `EnvGuard` changes the variable only for this test. Unset means the default socket, and a bad
// value is reported with the variable's name and the quoted value.
TEST(UsbmuxdAddress, EnvironmentOverridesTheDefaultSocket) {
  corvane::testing::EnvGuard env;
  env.unset("USBMUXD_SOCKET_ADDRESS");
  auto a = usbmuxdAddress();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, unixAt("/var/run/usbmuxd"));

  env.set("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:27015");
  a = usbmuxdAddress();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, tcpAt("127.0.0.1", 27015));

  env.set("USBMUXD_SOCKET_ADDRESS", "nonsense");
  a = usbmuxdAddress();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "invalid USBMUXD_SOCKET_ADDRESS \"nonsense\": missing port in address");
}

// Each spelling of the same Unix socket, and a TCP loopback address, must reach its own listener.
// A four-byte "ping" is written and read on the accepted peer to show the link carries data both
// ways.
TEST(UsbmuxdAddress, DialReachesTheNamedSocketOrSaysWhyNot) {
  using namespace std::chrono_literals;
  corvane::testing::TempDir dir;
  corvane::testing::EnvGuard env;

  auto unixListener = net::listenUnix(dir / "mux");
  ASSERT_TRUE(unixListener) << unixListener.error().message();
  // Port 0 asks the system for a free port, which is then read back from the listener for the
  // address string.
  auto tcpListener = net::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(tcpListener) << tcpListener.error().message();
  std::string values[] = {"UNIX:" + (dir / "mux"), "unix://" + (dir / "mux"), dir / "mux",
                          fmt::format("127.0.0.1:{}", (*tcpListener)->port())};
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    env.set("USBMUXD_SOCKET_ADDRESS", value);
    auto conn = dialUsbmuxd(2s);
    ASSERT_TRUE(conn) << conn.error().message();
    // Only the TCP value starts with "127.", so the prefix picks which listener should have
    // received the connection.
    auto& listener = value.starts_with("127.") ? *tcpListener : *unixListener;
    auto peer = listener->accept();
    ASSERT_TRUE(peer) << peer.error().message();
    ASSERT_TRUE((*conn)->write("ping"));
    std::uint8_t buf[4];
    ASSERT_TRUE(net::readFull(**peer, buf));
    EXPECT_EQ(std::string(buf, buf + 4), "ping");
  }

  // A Unix path with nothing listening fails as `notFound`, and the message names the path after
  // "dial unix ".
  env.set("USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir / "absent"));
  auto missing = dialUsbmuxd(2s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("dial unix " + (dir / "absent") + ": "))
      << missing.error().message();
  EXPECT_TRUE(missing.error().is(ErrorKind::notFound)) << missing.error().message();

  // A value that does not parse fails before any connect, with the same message `usbmuxdAddress`
  // gives.
  env.set("USBMUXD_SOCKET_ADDRESS", "bogus");
  auto bad = dialUsbmuxd(2s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid USBMUXD_SOCKET_ADDRESS \"bogus\": missing port in address");
}

}  // namespace
}  // namespace corvane::platform
