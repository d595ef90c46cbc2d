/*
 * Turns a USBMUXD_SOCKET_ADDRESS value into either a Unix socket path or a TCP host and port, and
 * formats it back. The parser tests the forms in a fixed order: empty, Unix prefix, bare absolute
 * path, bracketed host, then plain host:port. Every rejection goes through invalid(), which quotes
 * the raw value so control bytes stay readable in the message.
 */
#include "platform/usbmuxd_address.hpp"

#include <algorithm>
#include <cstdlib>

namespace corvane::platform {
namespace {

// The value in double quotes, with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Control bytes become hex escapes, so a tab becomes \x09 and the message stays on one line.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Error invalid(std::string_view value, std::string_view reason) {
  return errorf(ErrorKind::invalidArgument, "invalid {} {}: {}", kUsbmuxdAddressVariable, quoted(value),
                reason);
}

// Only s is folded to lower case, so this relies on prefix already being lower case; "UNIX:" and
// "Unix:" both match "unix:".
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string UsbmuxdAddress::text() const {
  if (isUnix) return "UNIX:" + path;
  // A host containing a colon is bracketed, so "::1" port 27015 becomes "[::1]:27015" and
  // re-parses through the bracketed branch.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<UsbmuxdAddress> parseUsbmuxdAddress(std::string_view value) {
  UsbmuxdAddress addr;
  // Both an unset variable and an empty one arrive here and select the default socket.
  if (value.empty()) {
    addr.path = kDefaultUsbmuxdSocket;
    return addr;
  }
  if (value.find('\0') != std::string_view::npos) return invalid(value, "contains a NUL byte");

  if (startsWithNoCase(value, "unix:")) {
    std::string_view rest = value.substr(5);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);  // URL form: unix:///path, with an empty host
      if (!rest.starts_with('/'))
        return invalid(value, "a unix URL must have an empty host and an absolute path");
    }
    if (rest.empty()) return invalid(value, "missing socket path");
    addr.path = rest;
    return addr;
  }
  if (value.starts_with('/')) {
    addr.path = value;
    return addr;
  }

  addr.isUnix = false;
  std::string_view portText;
  // For "[::1]:27015" the host is "::1" and the port text is "27015". Anything between ']' and ':'
  // makes the value fail.
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return invalid(value, "missing ']' in address");
    addr.host = value.substr(1, close - 1);
    std::string_view after = value.substr(close + 1);
    if (!after.starts_with(':')) return invalid(value, "missing port in address");
    portText = after.substr(1);
    if (addr.host.empty()) return invalid(value, "missing host");
  } else {
    // The last colon splits host from port. Any other colon in the host is rejected, so an
    // unbracketed IPv6 literal fails here.
    size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return invalid(value, "missing port in address");
    std::string_view host = value.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return invalid(value, "too many colons in address");
    if (host.empty()) return invalid(value, "missing host");
    bool malformed = std::any_of(host.begin(), host.end(), [](unsigned char c) {
      return c <= 0x20 || c == 0x7f || c == '[' || c == ']' || c == '/';
    });
    if (malformed) return invalid(value, "malformed host");
    addr.host = host;
    portText = value.substr(colon + 1);
  }
  if (portText.empty()) return invalid(value, "missing port in address");
  unsigned long port = 0;
  // The range is checked after each digit, so the value cannot overflow. "65536" fails on its last
  // digit, and leading zeros pass, turning "0080" into 80.
  for (char c : portText) {
    if (c < '0' || c > '9') return invalid(value, "port is not a decimal number");
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return invalid(value, "port out of range");
  }
  // The digit loop accepts "0", so port 0 is rejected separately here.
  if (port == 0) return invalid(value, "port out of range");
  addr.port = static_cast<std::uint16_t>(port);
  return addr;
}

Result<UsbmuxdAddress> usbmuxdAddress() {
  const char* v = std::getenv(std::string(kUsbmuxdAddressVariable).c_str());
  return parseUsbmuxdAddress(v ? std::string_view(v) : std::string_view());
}

}  // namespace corvane::platform
