// The HTTP/1.1 server: a thread per connection, keep-alive, a 10-second limit on
// reading request headers, graceful shutdown, and connection takeover for WebSocket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/conn.hpp"
#include "net/socket.hpp"
#include "net/tls.hpp"

namespace corvane::server {

// Header fields in arrival (or insertion) order; names compare without regard to case.
class Headers {
 public:
  // First value of |name|, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of |name| with |value|.
  void set(std::string_view name, std::string_view value);
  // Adds one more line for |name|.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path
  std::string query;   // raw query text, without "?"
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;
  std::string remoteAddress;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// A connection taken over from the server: the raw connection and the bytes the
// client sent after its request that the server had already read.
struct Hijacked {
  net::ConnPtr conn;
  std::string buffered;
};

// One request in flight. A handler fills |response|, or takes the connection over
// with hijack(), after which the server neither writes a reply nor reads again.
class Exchange {
 public:
  Exchange(Request& req, Response& resp, net::Conn* conn, std::string* buffered)
      : request(req), response(resp), conn_(conn), buffered_(buffered) {}
  Request& request;
  Response& response;
  // The connection and the buffered bytes; an error once taken.
  Result<Hijacked> hijack();
  bool hijacked() const { return hijacked_; }
  // Set by the server: how to release a hijacked connection's raw Conn.
  std::function<net::ConnPtr()> releaseConn;

 private:
  net::Conn* conn_;
  std::string* buffered_;
  bool hijacked_ = false;
};

using Handler = std::function<void(Exchange&)>;

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10000};
  std::size_t maxHeaderBytes = 1 << 20;
  std::size_t maxBodyBytes = 64 << 20;
};

// The status line text of |status| ("Not Found" for 404).
std::string_view statusText(int status);
// A plain-text error reply: the status, "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options" "nosniff", and |message| plus a newline as the body.
// Headers set before stay on the reply.
void httpError(Response& resp, std::string_view message, int status);
// Serialises the status line, headers (with Content-Length and Date) and body.
std::string serializeResponse(const Response& resp, bool keepAlive, bool headOnly);

// Error kind of serve() when shutdown() stopped it: the "server closed" indication.
inline constexpr std::string_view kServerClosed = "http: Server closed";

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();  // stops serving, closes every connection (taken over ones too) and joins all threads

  // Accepts on |listener| until shutdown(); each connection runs on a thread of its
  // own. With |tls| set, each connection first completes a TLS handshake (within the
  // header limit). Returns the "server closed" error after shutdown(), or the
  // accept error that stopped it.
  Status serve(std::unique_ptr<net::Listener> listener, std::shared_ptr<net::TLSContext> tls = nullptr);

  // Stops accepting, closes idle connections and waits up to |grace| for active
  // requests; connections still busy after that are closed. Connections taken over
  // by a handler are not waited for. Returns true when everything ended in time.
  bool shutdown(std::chrono::milliseconds grace);

  std::size_t connectionCount() const;

 private:
  struct Connection;
  void runConnection(std::shared_ptr<Connection> c, std::shared_ptr<net::TLSContext> tls);
  void serveRequests(Connection& c);
  void reapFinished();

  Handler handler_;
  ServerOptions options_;

  mutable std::mutex mu_;
  std::condition_variable idleCv_;
  std::unique_ptr<net::Listener> listener_;  // GUARDED_BY(mu_)
  bool closing_ = false;                     // GUARDED_BY(mu_)
  std::list<std::shared_ptr<Connection>> conns_;  // GUARDED_BY(mu_)
  std::vector<std::thread> finished_;            // GUARDED_BY(mu_): threads to join
};

}  // namespace corvane::server
