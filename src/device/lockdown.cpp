/*
 * Talks to lockdownd on a device over usbmuxd. It builds the StartSession, StartService and
 * GetValue requests, and opens a session using the pair record that usbmuxd returns, upgrading it
 * to TLS when the reply sets EnableSessionSSL. It then starts services on the port a StartService
 * reply names. The TLS context made for a session is kept in LockdownSession::tls and passed to
 * startService, so a service started on that session reuses it, while the client-only overload
 * passes none and builds one only if the service asks for TLS. fetchDeviceInfo needs no session
 * and uses its own connection for a single GetValue.
 */
#include "device/lockdown.hpp"

#include "core/log.hpp"
#include "device/usbmuxd_client.hpp"

namespace corvane {

namespace {

// Returns a pointer to the value under key, or nullptr when it is absent; the *FromAny helpers
// below are given this pointer directly, so a missing key reaches them as nullptr.
const Value* member(const Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// Copies the bytes into a std::string unchanged, with no encoding check, because the PEM fields of
// TLSClientOptions are strings.
std::string bytesToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The device port a StartService reply names. A reply without "Port", or with a
// value that is no TCP port (0, negative, beyond 65535, not a number), is refused
// here: connecting to port 0 would reach nothing, and a larger number would be
// cut to its low 16 bits by the usbmuxd request and reach some other port.
Result<int> servicePort(const Dict& reply, std::string_view service) {
  const Value* v = member(reply, "Port");
  if (!v) return errorf(ErrorKind::protocol, "StartService for {} gave no port", service);
  // Example: a Port of 62078 passes, while 0 or 70000 fail the range check and the error shows the
  // value with its type.
  std::int64_t port = intFromAny(v);
  if (port < 1 || port > 65535) {
    return errorf(ErrorKind::protocol, "StartService for {} gave no usable port: {} ({})", service,
                  formatValue(*v), typeName(*v));
  }
  return static_cast<int>(port);
}

}  // namespace

Dict startSessionRequest(std::string_view hostID, std::string_view systemBUID) {
  // ProtocolVersion goes out as the string "2", not as an integer.
  return Dict{
      {"HostID", Value(hostID)},          {"Label", Value(kLockdownLabel)},  {"ProtocolVersion", Value("2")},
      {"Request", Value("StartSession")}, {"SystemBUID", Value(systemBUID)},
  };
}

Dict startServiceRequest(std::string_view service) {
  return Dict{
      {"Label", Value(kLockdownLabel)},
      {"Request", Value("StartService")},
      {"Service", Value(service)},
  };
}

Dict getValueRequest() { return Dict{{"Request", Value("GetValue")}}; }

Result<net::TLSClientOptions> lockdownTLSOptions(const Dict& pairRecord) {
  // The certificate and the key are both required, and each failure is wrapped with its field name
  // so the caller can tell which one failed.
  auto cert = bytesFromAny(member(pairRecord, "HostCertificate"));
  if (!cert) return Error::wrap("host certificate", cert.error());
  auto key = bytesFromAny(member(pairRecord, "HostPrivateKey"));
  if (!key) return Error::wrap("host private key", key.error());
  net::TLSClientOptions o;
  // Setting min and max to the same version allows only TLS 1.2 in the handshake.
  o.minVersion = TLS1_2_VERSION;
  o.maxVersion = TLS1_2_VERSION;
  o.verifyServer = true;
  o.certPem = bytesToString(*cert);
  o.keyPem = bytesToString(*key);
  // A missing root leaves the trusted set empty (verifyServer stays on), so that
  // every handshake fails its certificate check rather than trusting anything.
  if (auto root = bytesFromAny(member(pairRecord, "RootCertificate")); root && !root->empty()) {
    o.rootPem = bytesToString(*root);
  }
  // With an empty serverName no name is sent or matched, so only the root certificate check
  // decides whether the device is accepted.
  o.serverName.clear();
  return o;
}

Result<std::shared_ptr<net::TLSContext>> lockdownTLSConfig(const Dict& pairRecord) {
  auto options = lockdownTLSOptions(pairRecord);
  if (!options) return options.error();
  return net::tlsClientContext(*options);
}

Result<LockdownSession> lockdownSession(std::int64_t deviceID, std::string_view udid) {
  logf("[ios] lockdownSession start deviceID={} udid={}", deviceID, udid);
  // The pair record is read first, so a missing record fails before any device connection is
  // opened.
  auto pairRecord = usbmuxdReadPairRecord(udid);
  if (!pairRecord) return pairRecord.error();
  auto conn = usbmuxdConnectToPort(deviceID, kLockdownPort);
  if (!conn) return conn.error();

  LockdownSession s;
  // From here the client owns the connection, so every early return below destroys s and closes
  // that connection with it.
  s.client = plistServiceClient(std::move(*conn));
  s.pairRecord = std::move(*pairRecord);
  // Wrapping the record in a Value gives find(); the IDs are read from the copy in s because
  // *pairRecord has been moved from.
  Value pr(s.pairRecord);
  if (auto st = s.client.send(
          startSessionRequest(stringFromAny(pr.find("HostID")), stringFromAny(pr.find("SystemBUID"))));
      !st) {
    return st.error();
  }
  auto reply = s.client.recv();
  if (!reply) return reply.error();
  s.reply = std::move(*reply);
  logf("[ios] StartSession response: {}", formatValueFull(Value(s.reply)));

  // Any non-empty Error fails the session, and it is checked before EnableSessionSSL is looked at.
  if (auto err = stringFromAny(member(s.reply, "Error")); !err.empty()) {
    return errorf(ErrorKind::refused, "StartSession failed: {}", err);
  }
  if (boolFromAny(member(s.reply, "EnableSessionSSL"))) {
    logf("[ios] StartSession requested TLS upgrade");
    auto ctx = lockdownTLSConfig(s.pairRecord);
    if (!ctx) return ctx.error();
    // The plain connection is moved into tlsClient, which wraps it; the next step puts the TLS
    // connection back into the client, so every later send and recv goes over TLS.
    auto tls = net::tlsClient(std::move(s.client.conn), *ctx, net::kNoDeadline);
    if (!tls) return tls.error();
    logf("[ios] TLS handshake complete for lockdown session");
    s.client.conn = std::move(*tls);
    // Kept so that startLockdownService(session, ...) can reuse this context instead of parsing
    // the pair record's PEM data again.
    s.tls = std::move(*ctx);
  }
  return s;
}

namespace {

// startLockdownService with the TLS settings taken from |tls| when it is set,
// else made from |pairRecord| when the service asks for TLS.
Result<net::ConnPtr> startService(plistServiceClient& client, std::int64_t deviceID, const Dict& pairRecord,
                                  const std::shared_ptr<net::TLSContext>& tls, std::string_view service) {
  logf("[ios] StartService request for {}", service);
  if (auto st = client.send(startServiceRequest(service)); !st) return st.error();
  auto reply = client.recv();
  if (!reply) return reply.error();
  logf("[ios] StartService response: {}", formatValueFull(Value(*reply)));
  if (auto err = stringFromAny(member(*reply, "Error")); !err.empty()) {
    return errorf(ErrorKind::refused, "StartService failed: {}", err);
  }
  // The port is checked before any usbmuxd connection is made, so a bad reply leaves nothing open.
  auto port = servicePort(*reply, service);
  if (!port) return port.error();
  auto conn = usbmuxdConnectToPort(deviceID, *port);
  if (!conn) return conn.error();
  // Without EnableServiceSSL the plain connection is the result.
  if (!boolFromAny(member(*reply, "EnableServiceSSL"))) return std::move(*conn);

  logf("[ios] Service {} requested TLS upgrade", service);
  // Copying the shared_ptr leaves session.tls intact while ctx is moved into tlsClient below.
  std::shared_ptr<net::TLSContext> ctx = tls;
  if (!ctx) {
    auto made = lockdownTLSConfig(pairRecord);
    if (!made) return made.error();
    ctx = std::move(*made);
  }
  auto upgraded = net::tlsClient(std::move(*conn), std::move(ctx), net::kNoDeadline);
  if (!upgraded) {
    logf("[ios] TLS handshake FAILED for service {}: {}", service, upgraded.error().message());
    return upgraded.error();
  }
  logf("[ios] TLS handshake complete for service {}", service);
  return std::move(*upgraded);
}

}  // namespace

Result<net::ConnPtr> startLockdownService(plistServiceClient& client, std::int64_t deviceID,
                                          const Dict& pairRecord, std::string_view service) {
  // With a nullptr context, a service that asks for TLS gets a context freshly built from
  // pairRecord.
  return startService(client, deviceID, pairRecord, nullptr, service);
}

Result<net::ConnPtr> startLockdownService(LockdownSession& session, std::int64_t deviceID,
                                          std::string_view service) {
  return startService(session.client, deviceID, session.pairRecord, session.tls, service);
}

Result<Dict> fetchDeviceInfo(std::int64_t deviceID) {
  auto conn = usbmuxdConnectToPort(deviceID, kLockdownPort);
  if (!conn) return conn.error();
  plistServiceClient client(std::move(*conn));
  if (auto st = client.send(getValueRequest()); !st) return st.error();
  auto reply = client.recv();
  if (!reply) return reply.error();
  // Only a dictionary under Value is unwrapped; a reply with no Value, or with a non-dictionary
  // Value, is returned whole.
  if (const Value* v = member(*reply, "Value"); v && v->dict()) return *v->dict();
  return std::move(*reply);
}

Result<Json> deviceInfoReply(std::int64_t deviceID) {
  auto info = fetchDeviceInfo(deviceID);
  if (!info) return info.error();
  return valueToJSON(Value(std::move(*info)));
}

}  // namespace corvane
