// The WebSocket endpoints: the upgrade itself, the raw usbmuxd relay ("/ws" and "/"),
// and proxy sessions ("/lockdown/session" parks a session, "/proxy/ws" relays it).
#include <openssl/rand.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "core/plist.hpp"
#include "device/installed_apps.hpp"
#include "device/lockdown.hpp"
#include "device/usbmuxd_client.hpp"
#include "platform/usbmuxd_address.hpp"
#include "server/api.hpp"
#include "server/relay.hpp"

namespace corvane::server {

Result<std::unique_ptr<WSConn>> UpgradeWebSocket(Exchange& ex) {
  const Headers& h = ex.request.headers;
  std::string_view upgrade = h.get("Upgrade");
  // Lowercases ASCII letters only; the comparison is case-insensitive, so "WebSocket" also
  // matches.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  constexpr std::string_view kWebsocket = "websocket";
  bool isWebsocket = upgrade.size() == kWebsocket.size();
  for (std::size_t i = 0; isWebsocket && i < upgrade.size(); ++i)
    isWebsocket = lower(upgrade[i]) == kWebsocket[i];
  if (!isWebsocket) return Error("not a websocket request");

  std::string_view key = h.get("Sec-WebSocket-Key");
  // The key is only required to be present; its format is not checked.
  if (key.empty()) return Error("missing Sec-WebSocket-Key");
  std::string accept = websocketAccept(key);

  // After the hijack the HTTP server no longer answers this request, so every failure from here on
  // closes the raw connection instead of sending an HTTP error.
  auto taken = ex.hijack();
  if (!taken) return Error::wrap("hijack failed", taken.error());

  std::string reply = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      accept);
  if (auto st =
          taken->conn->write(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
      !st) {
    taken->conn->close();
    return st.error();
  }
  // Bytes the HTTP server read past the request are handed to WSConn so that they are read first.
  return std::make_unique<WSConn>(std::move(taken->conn), std::move(taken->buffered));
}

void handleWebSocket(const Context& ctx, Exchange& ex) {
  std::string origin(ex.request.headers.get("Origin"));
  // The origin is checked before the upgrade, so a refused page gets a plain 403 response.
  if (!isAllowedOrigin(ctx.settings, origin)) {
    logf("[ws] forbidden origin: {}", origin);
    httpError(ex.response, "Forbidden Origin", 403);
    return;
  }
  auto ws = UpgradeWebSocket(ex);
  if (!ws) {
    logf("[ws] upgrade error: {}", ws.error());
    httpError(ex.response, "WebSocket upgrade failed", 400);
    return;
  }
  const std::string& remote = ex.request.remoteAddress;
  logf("[ws] new connection from {}", remote);

  auto addr = platform::usbmuxdAddress();
  Result<net::ConnPtr> muxd =
      addr ? platform::dialUsbmuxdAt(*addr, std::chrono::seconds(5)) : Result<net::ConnPtr>(addr.error());
  if (!muxd) {
    logf("[muxd] connection failed: {}", muxd.error());
    (void)(*ws)->Close();
    return;
  }
  // |addr| is known to hold a value here, because |muxd| succeeded only if it did.
  logf("[muxd] connected to {} ({})", addr->isUnix ? addr->path : addr->text(),
       addr->isUnix ? "unix" : "tcp");

  // The relay closes both connections before it returns.
  runRelay(**ws, **muxd, {"[ws->muxd]", "[muxd->ws]"});
  // The closes that follow repeat what the relay did; WSConn::Close acts only once.
  logf("[ws] connection closed from {}", remote);
  (*muxd)->close();
  (void)(*ws)->Close();
}

// ---- Proxy registry ----

namespace {

std::mutex gProxyMu;
// Values are shared_ptr so that a relay can keep using a connection after closeProxyConn has
// removed it from the map.
std::map<std::string, std::shared_ptr<net::Conn>>& proxyRegistry() {  // GUARDED_BY(gProxyMu)
  static std::map<std::string, std::shared_ptr<net::Conn>> registry;
  return registry;
}

std::string hexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// The current time as RFC 3339 text in UTC with up to nine fractional digits,
// trailing zeros dropped.
std::string nowRFC3339Nano() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Before the epoch, % yields a negative remainder; borrowing one second keeps the fraction in 0
  // to 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // With a fraction of 500000000 the digits "500000000" are trimmed to "5", giving ".5".
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "Z";
}

}  // namespace

std::string newProxyID() {
  std::uint8_t raw[16];
  // 16 random bytes give a 32-character hexadecimal id.
  if (RAND_bytes(raw, sizeof raw) == 1) return hexEncode(raw);
  std::string stamp = nowRFC3339Nano();
  // If RAND_bytes fails, the id is the hexadecimal form of the timestamp text, twice that text's
  // length.
  return hexEncode(std::span(reinterpret_cast<const std::uint8_t*>(stamp.data()), stamp.size()));
}

std::string registerProxyConn(std::shared_ptr<net::Conn> conn) {
  // The id is drawn before the lock is taken, so random generation does not hold up other registry
  // users.
  std::string id = newProxyID();
  std::lock_guard lk(gProxyMu);
  proxyRegistry()[id] = std::move(conn);
  return id;
}

std::shared_ptr<net::Conn> getProxyConn(std::string_view id) {
  std::lock_guard lk(gProxyMu);
  auto& reg = proxyRegistry();
  auto it = reg.find(std::string(id));
  return it == reg.end() ? nullptr : it->second;
}

void closeProxyConn(std::string_view id) {
  std::shared_ptr<net::Conn> conn;
  {
    std::lock_guard lk(gProxyMu);
    auto& reg = proxyRegistry();
    auto it = reg.find(std::string(id));
    // An unknown or already closed id is ignored, so a second call does nothing.
    if (it == reg.end()) return;
    conn = std::move(it->second);
    reg.erase(it);
  }
  // The connection is closed after the lock is released, so a slow close does not block registry
  // lookups.
  if (conn) conn->close();
}

Json lockdownSessionJSON(const lockdownSessionResponse& r) {
  Json j = Json::object();
  j["proxyID"] = r.ProxyID;
  j["udid"] = r.UDID;
  putOmitEmpty(j, "session", &r.Session);
  // The escrow bag is set only when the pair record had a non-empty one.
  putOmitEmpty(j, "escrowBag", r.EscrowBag);
  return j;
}

void handleOpenLockdownSession(const Context& ctx, Exchange& ex) {
  if (!corsAndPreflight(ctx, ex) || !requireMethod(ex, "POST")) return;
  DeviceSelector req;
  if (!decodeBody(ex, [&](const JSONRequest& r) { return req.decode(r); })) return;
  auto device = resolveConnectedDevice(req.DeviceID, req.UDID);
  if (!device) {
    // Both device resolution and session failures are reported as 502.
    httpError(ex.response, device.error().message(), 502);
    return;
  }
  auto session = lockdownSession(device->DeviceID, device->UDID);
  if (!session) {
    httpError(ex.response, session.error().message(), 502);
    return;
  }
  lockdownSessionResponse resp;
  // The session's connection stays in the registry until a /proxy/ws relay over it ends and calls
  // closeProxyConn.
  resp.ProxyID = registerProxyConn(std::shared_ptr<net::Conn>(std::move(session->client.conn)));
  resp.UDID = device->UDID;
  resp.Session = std::move(session->reply);
  auto it = session->pairRecord.find("EscrowBag");
  if (it != session->pairRecord.end()) {
    // The bag is sent as Base64 text.
    if (auto bag = bytesFromAny(it->second); bag && !bag->empty()) resp.EscrowBag = base64Encode(*bag);
  }
  replyJSON(ex, lockdownSessionJSON(resp));
}

void handleProxyWebSocket(const Context& ctx, Exchange& ex) {
  std::string origin(ex.request.headers.get("Origin"));
  if (!isAllowedOrigin(ctx.settings, origin)) {
    logf("[proxy] forbidden origin: {}", origin);
    httpError(ex.response, "Forbidden Origin", 403);
    return;
  }
  std::string id;
  // The id comes from the query of the request target, for example "/proxy/ws?id=ab12" gives
  // "ab12".
  if (auto target = boost::urls::parse_origin_form(ex.request.target)) {
    auto params = target->params();
    if (auto it = params.find("id"); it != params.end()) id = std::string((*it).value);
  }
  if (id.empty()) {
    httpError(ex.response, "missing proxy id", 400);
    return;
  }
  // The id is looked up before the upgrade, so an unknown id gets a plain 404 response.
  std::shared_ptr<net::Conn> conn = getProxyConn(id);
  if (!conn) {
    httpError(ex.response, "proxy not found", 404);
    return;
  }
  auto ws = UpgradeWebSocket(ex);
  if (!ws) {
    logf("[proxy] upgrade error: {}", ws.error());
    httpError(ex.response, "WebSocket upgrade failed", 400);
    return;
  }
  // The local shared_ptr keeps the connection alive during the relay even if another request
  // removes the registry entry.
  runRelay(**ws, *conn, {"[proxy ws->conn]", "[proxy conn->ws]"});
  // Removing the entry after the relay makes the id unusable for another /proxy/ws request.
  closeProxyConn(id);
  (void)(*ws)->Close();
}

}  // namespace corvane::server
