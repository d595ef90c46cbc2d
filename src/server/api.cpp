/*
 * Routes local HTTP requests and provides the checks each JSON endpoint runs through. Router keeps
 * paths and handlers in two parallel vectors and, once the Host check passes, calls the first
 * handler whose path matches exactly; a handler registered for "/" receives unmatched paths. A
 * handler chains corsAndPreflight, requireMethod and decodeBody, stopping at the first one that
 * returns false because it has already written the response, and finishes with replyJSON.
 */
#include "server/api.hpp"

#include <strings.h>

#include <algorithm>

#include "core/version.hpp"
#include "platform/paths.hpp"

namespace corvane::server {

// Path and handler share an index. If a path is registered twice, the first registration wins,
// because serve returns at the first match.
void Router::handle(std::string path, RouteHandler h) {
  order_.push_back(std::move(path));
  handlers_.push_back(std::move(h));
}

void Router::serve(const Context& ctx, Exchange& ex) const {
  // A page elsewhere whose name is re-pointed at 127.0.0.1 must not reach us:
  // only loopback names are served, before anything else happens.
  if (!isLoopbackHost(ex.request.headers.get("Host"))) {
    httpError(ex.response, "Forbidden Host", 403);
    return;
  }
  const RouteHandler* fallback = nullptr;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (order_[i] == ex.request.path) {
      handlers_[i](ctx, ex);
      return;
    }
    if (order_[i] == "/") fallback = &handlers_[i];
  }
  if (fallback) {
    (*fallback)(ctx, ex);
  } else {
    notFound(ex);
  }
}

// The bracketed IPv6 form keeps its brackets in the name. A port must be ":" followed by at most 5
// digits; the number itself is not range-checked, so "localhost:99999" and "localhost:" both pass.
// "LOCALHOST:8080" and "[::1]:9" are accepted, while "127.0.0.1.example" and an empty Host are
// refused.
bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty()) {
    if (port.front() != ':' || port.size() > 6) return false;
    if (!std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  return (name.size() == 9 && ::strncasecmp(name.data(), "localhost", 9) == 0) || name == "127.0.0.1" ||
         name == "[::1]";
}

bool isAllowedOrigin(const Settings& s, std::string_view origin) {
  if (origin.empty()) return true;
  for (const auto& o : s.allowedOrigins) {
    if (origin == o) return true;
  }
  for (std::string_view o : {"http://localhost", "http://127.0.0.1", "https://localhost", "https://127.0.0.1"}) {
    if (origin == o) return true;
  }
  return origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:");
}

bool setCORSHeaders(const Settings& s, Response& resp, const Request& req) {
  std::string_view origin = req.headers.get("Origin");
  if (!isAllowedOrigin(s, origin)) return false;
  // Vary lists every request header the reply depends on, so a cache does not reuse one origin's
  // CORS reply for another.
  for (std::string_view v : {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers",
                             "Access-Control-Request-Private-Network"}) {
    resp.headers.add("Vary", v);
  }
  resp.headers.set("Access-Control-Allow-Origin", origin.empty() ? std::string_view("*") : origin);
  resp.headers.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  resp.headers.set("Access-Control-Allow-Headers", "Content-Type");
  std::string_view pna = req.headers.get("Access-Control-Request-Private-Network");
  // Granted only for a case-insensitive "true" in the request header.
  if (pna.size() == 4 && ::strncasecmp(pna.data(), "true", 4) == 0) {
    resp.headers.set("Access-Control-Allow-Private-Network", "true");
  }
  resp.headers.set("Access-Control-Max-Age", "86400");
  return true;
}

bool corsAndPreflight(const Context& ctx, Exchange& ex) {
  if (!setCORSHeaders(ctx.settings, ex.response, ex.request)) {
    httpError(ex.response, "Forbidden Origin", 403);
    return false;
  }
  // A preflight is answered 204 with the CORS headers already set, and the handler stops there.
  if (ex.request.method == "OPTIONS") {
    ex.response.status = 204;
    return false;
  }
  return true;
}

bool requireMethod(Exchange& ex, std::string_view method) {
  if (ex.request.method == method) return true;
  httpError(ex.response, "Method Not Allowed", 405);
  return false;
}

bool decodeBody(Exchange& ex, const std::function<Status(const JSONRequest&)>& decode) {
  auto parsed = JSONRequest::parse(ex.request.body);
  // A parse failure and a failure inside |decode| both give a 400 carrying the error's message.
  Status st = parsed ? decode(*parsed) : Status(parsed.error());
  if (st) return true;
  httpError(ex.response, st.error().message(), 400);
  return false;
}

void replyJSON(Exchange& ex, const Json& body) {
  ex.response.status = 200;
  ex.response.headers.set("Content-Type", "application/json");
  ex.response.body = encodeJSONReply(body);
}

void handleStatus(const Context& ctx, Exchange& ex) {
  if (!corsAndPreflight(ctx, ex)) return;
  Json j;
  j["status"] = "ok";
  j["version"] = kVersionText;
  j["platform"] = platform::kPlatformOS;
  j["arch"] = platform::kPlatformArch;
  // Without a probe installed, the status reports false.
  j["usbmuxd_ready"] = ctx.usbmuxdReady ? ctx.usbmuxdReady() : false;
  replyJSON(ex, j);
}

void notFound(Exchange& ex) { httpError(ex.response, "404 page not found", 404); }

RouteHandler rootHandler(RouteHandler ws) {
  return [ws = std::move(ws)](const Context& ctx, Exchange& ex) {
    // Because Router sends every unmatched path here, anything other than "/" itself gets a 404.
    if (ex.request.path != "/") return notFound(ex);
    if (!ex.request.headers.get("Upgrade").empty() && ws) return ws(ctx, ex);
    handleStatus(ctx, ex);
  };
}

}  // namespace corvane::server
