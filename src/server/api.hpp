// The route table, the origin rules and the steps every JSON endpoint runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "server/http.hpp"
#include "server/websocket.hpp"

namespace corvane::server {

// Everything a handler may need besides the request.
struct Context {
  Settings settings;
  // Probe of usbmuxd for the status reply; replaceable in tests.
  std::function<bool()> usbmuxdReady;
};

using RouteHandler = std::function<void(const Context&, Exchange&)>;

// Exact-path routes in registration order; "/" takes every unmatched path.
class Router {
 public:
  void handle(std::string path, RouteHandler h);
  // Dispatches |ex| after the loopback Host check.
  void serve(const Context& ctx, Exchange& ex) const;
  const std::vector<std::string>& paths() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::vector<RouteHandler> handlers_;
};

// True when |host| (a Host header value) names the loopback interface:
// localhost, 127.0.0.1 or [::1], with or without a port.
bool isLoopbackHost(std::string_view host);
bool isAllowedOrigin(const Settings& s, std::string_view origin);
// Sets the CORS and private-network headers; false (and no header) when the origin is refused.
bool setCORSHeaders(const Settings& s, Response& resp, const Request& req);

// Handler steps. Each returns false when it has replied, which ends the handler.
// Steps 1 and 2: origin and CORS, then the OPTIONS preflight.
bool corsAndPreflight(const Context& ctx, Exchange& ex);
// Step 3: the exact method.
bool requireMethod(Exchange& ex, std::string_view method);
// Step 4: the JSON body, decoded by |decode| from the parsed request.
bool decodeBody(Exchange& ex, const std::function<Status(const JSONRequest&)>& decode);
// Step 8: a JSON reply with status 200.
void replyJSON(Exchange& ex, const Json& body);

// Writes the request record fields shared by the device endpoints.
struct DeviceSelector {
  std::int64_t DeviceID = 0;
  std::string UDID;
  Status decode(const JSONRequest& r) {
    if (auto s = r.readInt("deviceID", DeviceID); !s) return s;
    return r.readString("udid", UDID);
  }
};

// Registers every route the bridge serves, in the order of the route table.
void registerRoutes(Router& router);

void handleStatus(const Context& ctx, Exchange& ex);
void handleDevices(const Context& ctx, Exchange& ex);
void handleDeviceInfo(const Context& ctx, Exchange& ex);
void handleListApps(const Context& ctx, Exchange& ex);
void handleLaunchApp(const Context& ctx, Exchange& ex);
// The WebSocket opening handshake on |ex|: checks "Upgrade" and "Sec-WebSocket-Key",
// takes the connection over, writes the 101 reply and keeps the bytes the client
// already sent. Fails with "not a websocket request", "missing Sec-WebSocket-Key"
// or "hijack failed: %w"; after the takeover a failed write closes the connection.
Result<std::unique_ptr<WSConn>> UpgradeWebSocket(Exchange& ex);

// "/ws" (and "/" with an "Upgrade" header): a raw byte relay to usbmuxd.
void handleWebSocket(const Context& ctx, Exchange& ex);

// The proxy registry: device connections parked under a proxy ID until a relay on
// "/proxy/ws" ends. One lock guards the map; connections are closed outside it.
// 32 lower-case hex characters from the cryptographic random source.
std::string newProxyID();
std::string registerProxyConn(std::shared_ptr<net::Conn> conn);
// The parked connection, or nullptr when |id| is unknown; the entry stays.
std::shared_ptr<net::Conn> getProxyConn(std::string_view id);
// Removes |id| and closes its connection; an unknown ID does nothing.
void closeProxyConn(std::string_view id);

struct lockdownSessionResponse {
  std::string ProxyID;
  std::string UDID;
  Dict Session;           // "session", left out when empty
  std::string EscrowBag;  // "escrowBag" (Base64), left out when empty
};
Json lockdownSessionJSON(const lockdownSessionResponse& r);

// "/lockdown/session": starts a lockdown session and parks its connection.
void handleOpenLockdownSession(const Context& ctx, Exchange& ex);
// "/proxy/ws?id=": relays a WebSocket to the parked connection, then removes it.
void handleProxyWebSocket(const Context& ctx, Exchange& ex);
// The handler for "/": WebSocket upgrades to |ws|, "/" itself to the status, others 404.
RouteHandler rootHandler(RouteHandler ws);
void notFound(Exchange& ex);

}  // namespace corvane::server
