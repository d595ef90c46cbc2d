// The RSD handshake: HTTP/2 start, a short sequence of XPC messages, and the device's
// "Handshake" reply with its identifier and service table. Modern and legacy variants.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/value.hpp"
#include "net/conn.hpp"

namespace corvane::rsd {

// One service of the table: its TCP port on the tunnel address (or device port through
// usbmuxd); always greater than 0 in a table built here.
struct rsdServiceEntry {
  std::int64_t Port = 0;
  bool operator==(const rsdServiceEntry&) const = default;
};

// Service name to entry.
using ServiceTable = std::map<std::string, rsdServiceEntry>;

// The outcome of a successful discovery: where the services listen, the table, and the
// device identifier the Handshake gave (empty when it had none).
struct rsdSession {
  std::string tunnelAddr;  // IPv6 literal, no brackets, no port
  ServiceTable services;
  std::string udid;
};

// What one handshake yields.
struct HandshakeResult {
  std::string udid;
  ServiceTable services;
};

inline constexpr std::string_view kAppServiceName = "com.apple.coredevice.appservice";
inline constexpr std::string_view kDebugproxyServiceName = "com.apple.internal.dt.remote.debugproxy";
inline constexpr std::string_view kDebugserverProxyServiceName = "com.apple.coredevice.debugserverproxy";

// XPC flag words of the handshake messages.
inline constexpr std::uint32_t kXpcFlagsAlwaysSet = 0x1;
inline constexpr std::uint32_t kXpcFlagsModernStep2 = 0x201;
inline constexpr std::uint32_t kXpcFlagsReplyChannel = 0x400001;

// Modern variant over |conn| (a connected TCP connection, or a usbmuxd connection to device
// port 58783). The caller owns |conn|, sets its deadline beforehand and closes it; nothing
// here closes it. Sends: flags 0x1 with an empty dictionary on stream 1, 0x201 without body
// on stream 1, 0x400001 without body on stream 3; reads up to 5 messages on stream 1.
// Errors: newH2Connection's unchanged, "rsd: encode stepN: %w", "rsd: write stepN: %w",
// "rsd: read handshake: %w", "rsd: no Handshake message received after 5 reads", and
// parseRsdHandshake's.
Result<HandshakeResult> rsdHandshake(net::Conn& conn);

// Legacy variant: flags 0x1 with an empty dictionary on stream 1, 0x400001 without body on
// stream 3; reads up to 5 messages on stream 3. Errors as rsdHandshake, with
// "rsd: read handshake (legacy): %w" and "rsd: no Handshake message received (legacy) after 5 reads".
Result<HandshakeResult> rsdHandshakeLegacy(net::Conn& conn);

// Turns a Handshake message into the identifier and the service table; services whose
// "Port" is missing, not a port, or 0 or less are left out. Logs the success line.
// Errors: "rsd: handshake response has no body", "rsd: unexpected message type: %s".
Result<HandshakeResult> parseRsdHandshake(std::uint32_t flags, const std::optional<Dict>& body,
                                          std::uint64_t messageID);

// A port from a loosely typed value: int64 as is, uint64 reinterpreted as signed, reals
// truncated toward zero, text read as a signed decimal number (0 when it is not one); every
// other kind gives 0.
std::int64_t portFromAny(const Value& v);
inline std::int64_t portFromAny(const Value* v) { return v ? portFromAny(*v) : 0; }

// The handshake variants in the order callers try them.
struct HandshakeVariant {
  std::string_view name;
  Result<HandshakeResult> (*run)(net::Conn&);
};
inline constexpr std::array<HandshakeVariant, 2> kHandshakeVariants{{
    {"modern", &rsdHandshake},
    {"legacy", &rsdHandshakeLegacy},
}};

// True when a failed handshake's text says the peer reset the stream or went away, so that
// the other variant is worth trying.
bool handshakeRefusedStream(const Error& e);

}  // namespace corvane::rsd
