// lockdownd: the session-less value query, sessions with the TLS upgrade from
// the pair record, and the start of further device services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/value.hpp"
#include "device/plist_service.hpp"
#include "net/conn.hpp"
#include "net/tls.hpp"

namespace corvane {

inline constexpr std::string_view kLockdownLabel = "PelkoBridge";

// The TLS client settings of a lockdown session or a started service: the pair
// record's host certificate and key as the client certificate, TLS 1.2 only, no
// server name, and the pair record's root certificate as the only trusted root
// (no host name check). Fails with "host certificate: %w", "host private key: %w",
// or the PEM parser's error.
Result<net::TLSClientOptions> lockdownTLSOptions(const Dict& pairRecord);
Result<std::shared_ptr<net::TLSContext>> lockdownTLSConfig(const Dict& pairRecord);

// An open lockdown session: the client (which owns the session connection; the
// caller closes it by destroying or moving it), the pair record and the
// StartSession reply as the device sent it.
struct LockdownSession {
  plistServiceClient client;
  Dict pairRecord;
  Dict reply;
  // The TLS settings made from |pairRecord| for the session's upgrade (none when
  // the session stayed plain); a service started on this session reuses them.
  std::shared_ptr<net::TLSContext> tls;
};

// Reads the pair record of |udid|, connects to lockdownd on device |deviceID|,
// sends StartSession and switches to TLS when the device asks for it. Fails with
// "StartSession failed: %s" when lockdownd refuses; on error nothing is left open.
Result<LockdownSession> lockdownSession(std::int64_t deviceID, std::string_view udid);

// Asks lockdownd, over the session |client| (never closed here), to start
// |service| and connects to the port it names, switching to TLS when the device
// asks for it. Fails with "StartService failed: %s" when lockdownd refuses, and
// with "StartService for %s gave no port" or "... gave no usable port: %v (%T)"
// when the reply names no port in 1..65535 (nothing is connected then); on error
// no service connection is left open.
Result<net::ConnPtr> startLockdownService(plistServiceClient& client, std::int64_t deviceID,
                                          const Dict& pairRecord, std::string_view service);
// The same over an open |session|: its TLS settings are reused for the service
// when the session made them, instead of being made again from the pair record.
Result<net::ConnPtr> startLockdownService(LockdownSession& session, std::int64_t deviceID,
                                          std::string_view service);

// The device values from a session-less "GetValue": the reply's "Value" when it is
// a dictionary, else the whole reply. The lockdownd connection is closed on every path.
Result<Dict> fetchDeviceInfo(std::int64_t deviceID);

// The request record of "/device-info".
struct deviceInfoRequest {
  std::int64_t DeviceID = 0;
};
// The work of "/device-info": the device values as a JSON object (keys sorted,
// data in Base64). An error here is answered with status 502 and its text.
Result<Json> deviceInfoReply(std::int64_t deviceID);

// The lockdownd requests, as sent.
Dict startSessionRequest(std::string_view hostID, std::string_view systemBUID);
Dict startServiceRequest(std::string_view service);
Dict getValueRequest();

}  // namespace corvane
