// Where usbmuxd listens: the platform's Unix socket, or the address USBMUXD_SOCKET_ADDRESS names.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/conn.hpp"

namespace corvane::platform {

// The socket the platform's usbmuxd daemon listens on.
inline constexpr std::string_view kDefaultUsbmuxdSocket = "/var/run/usbmuxd";
// The environment variable other usbmuxd clients also read to find the daemon elsewhere.
inline constexpr std::string_view kUsbmuxdAddressVariable = "USBMUXD_SOCKET_ADDRESS";

// A usbmuxd endpoint: a Unix socket path, or a TCP host and port.
struct UsbmuxdAddress {
  bool isUnix = true;
  std::string path;  // the socket path when isUnix
  std::string host;  // the host when not isUnix (an IPv6 literal without brackets)
  std::uint16_t port = 0;

  // "UNIX:/path" for a Unix socket, "host:port" (IPv6 hosts in brackets) for TCP; the text
  // parses back to the same address.
  std::string text() const;
  bool operator==(const UsbmuxdAddress&) const = default;
};

// Parses a USBMUXD_SOCKET_ADDRESS value: "UNIX:/path" (prefix in any case), "unix:///path",
// "/path", "host:port" or "[v6-address]:port" (port 1 to 65535). An empty value means the default
// Unix socket. Anything else fails with `invalid USBMUXD_SOCKET_ADDRESS "VALUE": REASON`
// (ErrorKind::invalidArgument).
Result<UsbmuxdAddress> parseUsbmuxdAddress(std::string_view value);

// The address usbmuxd is reached at: parsed from $USBMUXD_SOCKET_ADDRESS when it is set and not
// empty, else the default socket /var/run/usbmuxd. Fails with parseUsbmuxdAddress's error.
Result<UsbmuxdAddress> usbmuxdAddress();

// Opens a connection to usbmuxd at usbmuxdAddress() within |timeout|. The caller owns the
// connection. Fails with the address error, or with the dial error as the connection layer words
// it ("dial unix /var/run/usbmuxd: connect: ...", "dial tcp 127.0.0.1:27015: connect: ...").
Result<net::ConnPtr> dialUsbmuxd(std::chrono::milliseconds timeout);

// As dialUsbmuxd, to a given address.
Result<net::ConnPtr> dialUsbmuxdAt(const UsbmuxdAddress& address, std::chrono::milliseconds timeout);

}  // namespace corvane::platform
