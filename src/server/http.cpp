/*
 * Serves HTTP/1.1 with one thread per accepted connection. serve accepts connections and starts
 * runConnection for each; runConnection does an optional TLS handshake and then serveRequests.
 * serveRequests parses each request with Beast, fills a Request, calls the handler and writes the
 * serialised Response, looping for keep-alive. mu_ guards listener_, closing_, conns_ and
 * finished_, while each connection's atomic state (handshake, idle, active, hijacked) lets
 * shutdown close idle connections at once and wait on idleCv_ for active ones. Finished threads
 * are parked in finished_ and joined on the next accept or in the destructor.
 */
#include "server/http.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <strings.h>

#include <ctime>

#include "core/log.hpp"

namespace corvane::server {

namespace bhttp = boost::beast::http;

namespace {

// ASCII case-insensitive comparison. The size check comes first, so "Host" equals "host" but "Hos"
// does not match "Host".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A Conn shared between the server (which may still have to close it on
// destruction) and the handler that took it over.
class SharedConn final : public net::Conn {
 public:
  // Server and hijacking handler share the inner Conn through the shared_ptr. The server's
  // Connection can still close it during shutdown, and destroying this wrapper closes it once the
  // handler drops it.
  explicit SharedConn(std::shared_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  ~SharedConn() override { inner_->close(); }
  Result<size_t> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  Status write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  using net::Conn::write;
  void close() override { inner_->close(); }
  void setReadDeadline(net::TimePoint t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(net::TimePoint t) override { inner_->setWriteDeadline(t); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  std::shared_ptr<net::Conn> inner_;
};

// Each thread formats the date at most once per second and reuses it until time() moves on. The
// result, 29 characters, fits in the 40-byte buffer.
std::string httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

}  // namespace

// Scans linearly and returns the first match. The view points into fields_ and may dangle after a
// later set, add or remove, because a vector reallocation moves the strings.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return true;
  }
  return false;
}

// Removes every existing value, so the single remaining entry moves to the end of the field order.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

// Fails on a second call, or when no server set releaseConn. The buffered bytes are moved out and
// the server's buffer is cleared, because a moved-from string has an unspecified value and
// serveRequests still owns it.
Result<Hijacked> Exchange::hijack() {
  if (hijacked_ || !releaseConn) return Error("http: connection has been hijacked");
  hijacked_ = true;
  Hijacked h;
  h.conn = releaseConn();
  h.buffered = std::move(*buffered_);
  buffered_->clear();
  return h;
}

// Unlisted codes get "Unknown": 418 produces the status line "HTTP/1.1 418 Unknown".
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

void httpError(Response& resp, std::string_view message, int status) {
  // The body is replaced below, so a length set earlier would no longer match. serializeResponse
  // computes the length again.
  resp.headers.remove("Content-Length");
  resp.headers.set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.set("X-Content-Type-Options", "nosniff");
  resp.status = status;
  resp.body.assign(message);
  resp.body += '\n';
}

// Emits headers in insertion order, then Content-Length unless one is set, then Date and, without
// keep-alive, Connection: close. For HEAD the length still counts the body, but the body is left
// out. For example, status 200 with body "ok" and no keep-alive gives "Content-Length: 2", Date,
// "Connection: close", a blank line, then "ok".
std::string serializeResponse(const Response& resp, bool keepAlive, bool headOnly) {
  std::string out;
  out.reserve(256 + resp.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  out += statusText(resp.status);
  out += "\r\n";
  for (const auto& [k, v] : resp.headers.fields()) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // 1xx and 204 replies carry no body and no length.
  bool bodyless = resp.status == 204 || resp.status == 304 || resp.status < 200;
  if (!bodyless && !resp.headers.has("Content-Length")) {
    out += "Content-Length: ";
    out += std::to_string(resp.body.size());
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly && !bodyless) out += resp.body;
  return out;
}

// ---------------------------------------------------------------------------

struct Server::Connection {
  // conn starts as the raw connection and is replaced by the TLS connection, under mu_, once the
  // handshake succeeds.
  std::shared_ptr<net::Conn> conn;
  std::thread thread;
  enum class State { handshake, idle, active, hijacked };
  std::atomic<State> state{State::handshake};
};

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {}

// Each running connection removes itself from conns_ as its thread ends, so waiting for an empty
// list means every connection thread has reached its end. That includes one whose handler hijacked
// it, until that handler returns.
Server::~Server() {
  {
    std::unique_lock lk(mu_);
    closing_ = true;
    if (listener_) listener_->close();
    for (auto& c : conns_) {
      if (c->conn) c->conn->close();
    }
    idleCv_.wait(lk, [&] { return conns_.empty(); });
  }
  reapFinished();
}

// Counts connections still in the TLS handshake, and hijacked ones whose handler has not yet
// returned.
std::size_t Server::connectionCount() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

// Joins outside mu_, because a finishing thread pushes itself while holding mu_ and releases it
// only afterwards.
void Server::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

// The listener is kept in listener_ so that shutdown and the destructor can close it and wake
// accept. The raw pointer l is used without the lock.
Status Server::serve(std::unique_ptr<net::Listener> listener, std::shared_ptr<net::TLSContext> tls) {
  net::Listener* l = listener.get();
  {
    std::lock_guard lk(mu_);
    if (closing_) return Error(std::string(kServerClosed), ErrorKind::closed);
    listener_ = std::move(listener);
  }
  for (;;) {
    auto accepted = l->accept();
    reapFinished();
    std::lock_guard lk(mu_);
    // A connection accepted after shutdown has begun is dropped here without being served.
    if (closing_) return Error(std::string(kServerClosed), ErrorKind::closed);
    if (!accepted) {
      // Running out of descriptors is passing: keep serving the connections we have.
      if (accepted.error().message().find("Too many open files") != std::string::npos) {
        mu_.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mu_.lock();
        continue;
      }
      return accepted.error();
    }
    auto c = std::make_shared<Connection>();
    c->conn = std::shared_ptr<net::Conn>(std::move(*accepted));
    conns_.push_back(c);
    // c->thread is assigned while mu_ is held. runConnection moves c->thread out under mu_ at its
    // end, so it cannot do that before this assignment.
    c->thread = std::thread([this, c, tls] { runConnection(c, tls); });
  }
}

// Each busy() pass closes idle and handshaking connections and reports whether any are active;
// hijacked ones are neither closed nor counted. wait_until releases mu_ and is woken by idleCv_
// whenever a connection goes idle or finishes.
bool Server::shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lk(mu_);
  closing_ = true;
  if (listener_) listener_->close();
  auto deadline = std::chrono::steady_clock::now() + grace;
  auto busy = [&] {
    bool any = false;
    for (auto& c : conns_) {
      auto s = c->state.load();
      if (s == Connection::State::idle || s == Connection::State::handshake) {
        c->conn->close();  // idle keep-alive connections go at once
      } else if (s == Connection::State::active) {
        any = true;
      }
    }
    return any;
  };
  while (busy()) {
    // busy() is checked again because the last active request may have ended just as the deadline
    // passed. On a real timeout, active connections are closed and shutdown returns without
    // waiting for their threads.
    if (idleCv_.wait_until(lk, deadline) == std::cv_status::timeout && busy()) {
      for (auto& c : conns_) {
        if (c->state.load() == Connection::State::active) c->conn->close();
      }
      return false;
    }
  }
  return true;
}

// The handshake runs on a SharedConn, so c->conn stays usable and shutdown can close it
// mid-handshake. The handshake deadline is readHeaderTimeout from now.
void Server::runConnection(std::shared_ptr<Connection> c, std::shared_ptr<net::TLSContext> tls) {
  if (tls) {
    auto deadline = net::after(options_.readHeaderTimeout);
    auto raw = std::make_unique<SharedConn>(c->conn);
    auto secured = net::tlsServer(std::move(raw), tls, deadline);
    if (secured) {
      std::lock_guard lk(mu_);
      c->conn = std::shared_ptr<net::Conn>(std::move(*secured));
      // shutdown may already have passed over this connection while its raw Conn was being
      // replaced, so it is closed here instead.
      if (closing_) c->conn->close();
    } else {
      c->conn->close();
    }
    if (secured) serveRequests(*c);
  } else {
    serveRequests(*c);
  }
  // A hijacked connection now belongs to its handler and is left open.
  if (c->state.load() != Connection::State::hijacked) c->conn->close();
  std::lock_guard lk(mu_);
  conns_.remove(c);
  finished_.push_back(std::move(c->thread));
  // Wakes shutdown and the destructor so they check conns_ again.
  idleCv_.notify_all();
}

void Server::serveRequests(Connection& c) {
  net::Conn& conn = *c.conn;
  // buf persists across requests, so pipelined bytes read with one request are parsed as the next
  // one.
  std::string buf;  // bytes read and not yet parsed
  std::uint8_t chunk[16384];
  bool first = true;

  auto readMore = [&]() -> bool {
    auto n = conn.read(chunk);
    if (!n) return false;
    buf.append(reinterpret_cast<const char*>(chunk), *n);
    return true;
  };
  auto sendRaw = [&](std::string_view s) { return static_cast<bool>(conn.write(s)); };
  auto fail = [&](int status, std::string_view text) {
    Response r;
    httpError(r, text, status);
    // Every fail reply is sent with Connection: close, and its caller then returns.
    r.body.pop_back();  // these replies carry the bare status text
    sendRaw(serializeResponse(r, false, false));
  };

  for (;;) {
    // Between requests a keep-alive connection may idle without limit; the header
    // limit starts with the first byte of the next request (for the first request,
    // at accept, so that it covers the TLS handshake too).
    {
      // Going idle wakes a shutdown in progress, which then closes this connection.
      std::lock_guard lk(mu_);
      if (closing_) return;
      c.state = Connection::State::idle;
      idleCv_.notify_all();
    }
    // Skips the blocking read for the first request, or when leftover bytes are already waiting in
    // buf.
    if (!first && buf.empty()) {
      conn.setReadDeadline(net::kNoDeadline);
      if (!readMore()) return;
    }
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      c.state = Connection::State::active;
    }
    conn.setReadDeadline(net::after(options_.readHeaderTimeout));
    first = false;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
    parser.body_limit(options_.maxBodyBytes);
    // With eager on, one put call parses the body as well as the headers. Exceeding header_limit
    // or body_limit ends parsing with those specific errors.
    parser.eager(true);
    boost::beast::error_code ec;
    bool sentContinue = false;
    while (!parser.is_done()) {
      if (!buf.empty()) {
        std::size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
        buf.erase(0, used);
        // need_more only means the buffer ended mid-message, so it is cleared and more bytes are
        // read.
        if (ec == bhttp::error::need_more) {
          ec = {};
        } else if (ec) {
          break;
        }
        if (parser.is_done()) break;
        // The body has no read deadline. 100 Continue is sent at most once per request, and only
        // to HTTP/1.1 clients whose Expect value equals "100-continue" ignoring case.
        if (parser.is_header_done()) {
          conn.setReadDeadline(net::kNoDeadline);  // no limit on reading the body
          if (!sentContinue && parser.get().version() == 11 &&
              iequals(std::string(parser.get()[bhttp::field::expect]), "100-continue")) {
            sentContinue = true;
            if (!sendRaw("HTTP/1.1 100 Continue\r\n\r\n")) return;
          }
        }
        // Parses again while bytes remain and progress was made. If nothing was consumed, more
        // input is needed first.
        if (!buf.empty() && used > 0) continue;
      }
      // A peer that is gone or too slow with a partial request gets no answer.
      if (!readMore()) return;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        fail(431, "431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {
        fail(413, "413 Request Entity Too Large");
      } else {
        fail(400, "400 Bad Request");
      }
      return;
    }
    conn.setReadDeadline(net::kNoDeadline);

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remoteAddress = conn.remoteAddress();
    // HTTP/1.0 requests may omit Host; HTTP/1.1 requests may not.
    if (req.version == 11 && !req.headers.has("Host")) {
      fail(400, "400 Bad Request: missing required Host header");
      return;
    }
    auto url = boost::urls::parse_uri_reference(req.target);
    // Only origin-form targets (leading "/") or absolute-form targets (with a scheme) are
    // accepted. "*" parses as a relative reference but meets neither condition, so it gets 400.
    if (!url || req.target.empty() || (req.target[0] != '/' && !url->has_scheme())) {
      fail(400, "400 Bad Request");
      return;
    }
    req.path = url->path();
    if (req.path.empty()) req.path = "/";
    req.query = std::string(url->encoded_query());
    // Beast's rule: HTTP/1.1 stays open unless it sends Connection: close, and HTTP/1.0 stays open
    // only with Connection: keep-alive.
    bool keepAlive = msg.keep_alive();

    Response resp;
    // buf is passed in so that a hijack hands over any bytes the client sent after this request.
    Exchange ex(req, resp, c.conn.get(), &buf);
    ex.releaseConn = [&c]() -> net::ConnPtr {
      c.state = Connection::State::hijacked;
      return std::make_unique<SharedConn>(c.conn);
    };
    handler_(ex);
    // runConnection sees the hijacked state and leaves the connection open.
    if (ex.hijacked()) return;
    // An HTTP/1.0 client keeps the connection only if the reply says keep-alive explicitly.
    if (req.version == 10 && keepAlive) resp.headers.set("Connection", "keep-alive");
    bool headOnly = req.method == "HEAD";
    {
      std::lock_guard lk(mu_);
      // During shutdown the reply carries Connection: close and the loop ends after sending it.
      if (closing_) keepAlive = false;
    }
    if (!sendRaw(serializeResponse(resp, keepAlive, headOnly))) return;
    if (!keepAlive) return;
  }
}

}  // namespace corvane::server
