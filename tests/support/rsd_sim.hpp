// A simulated RSD endpoint: the server side of the HTTP/2 subset and of the RSD handshake,
// answering the modern and the legacy variant with a configurable service table, and able
// to reset a stream or go away on cue. Serve one accepted connection with serveRsd(), or
// run RsdSimServer on a loopback TCP port.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "core/value.hpp"
#include "net/conn.hpp"
#include "net/socket.hpp"

namespace corvane::testing {

// What the endpoint does when a client starts the modern variant (its 0x201 message on
// stream 1): answer it, or refuse the way an endpoint that only speaks the legacy form does.
enum class RsdModernAnswer { handshake, resetStream, goaway };

struct RsdSimConfig {
  std::string udid = "00008110-001A2B3C4D5E6F70";
  bool sendProperties = true;
  // The "Services" dictionary as sent (name to a dictionary with "Port"); see rsdServices().
  Dict services;
  bool sendServices = true;
  RsdModernAnswer modern = RsdModernAnswer::handshake;
  // Refuse the legacy variant too (with RST_STREAM on stream 3).
  bool refuseLegacy = false;
  // Messages sent on the reply stream before the Handshake message.
  std::vector<Dict> before;
  // Send this many messages without body before the Handshake message.
  int emptyBefore = 0;
  // Never send the Handshake message (the client's deadline ends the exchange).
  bool silent = false;
  // Put each reply into DATA frames of at most this many bytes (0: one frame per message).
  std::size_t splitData = 0;
};

// A "Services" dictionary with each port as decimal text, as devices send it.
Dict rsdServices(const std::map<std::string, int>& ports);

// One XPC message the endpoint received.
struct RsdSimReceived {
  std::uint32_t stream = 0;
  std::uint32_t flags = 0;
  bool hasBody = false;
  bool operator==(const RsdSimReceived&) const = default;
};

// Serves one connection until the client closes it (ok) or breaks the protocol (error).
// Calls |onReceived| (when set) for every XPC message it decodes, before answering it.
Status serveRsd(net::Conn& conn, const RsdSimConfig& config,
                std::function<void(const RsdSimReceived&)> onReceived = nullptr);

// serveRsd on every connection accepted at 127.0.0.1 on an ephemeral port, each on a thread
// of its own. The destructor closes the listener and the connections and joins the threads.
class RsdSimServer {
 public:
  explicit RsdSimServer(RsdSimConfig config);
  ~RsdSimServer();
  RsdSimServer(const RsdSimServer&) = delete;
  RsdSimServer& operator=(const RsdSimServer&) = delete;

  // Empty when listening failed.
  std::uint16_t port() const { return port_; }
  int connections() const;
  // Every XPC message received, per connection in the order connections arrived.
  std::vector<std::vector<RsdSimReceived>> received() const;
  // The first serving error, if any.
  std::optional<Error> firstError() const;

 private:
  void acceptLoop();

  RsdSimConfig config_;
  std::unique_ptr<net::Listener> listener_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;      // GUARDED_BY(mu_)
  std::vector<std::thread> servers_;                   // GUARDED_BY(mu_)
  std::vector<std::vector<RsdSimReceived>> received_;  // GUARDED_BY(mu_)
  std::optional<Error> firstError_;                    // GUARDED_BY(mu_)
};

}  // namespace corvane::testing
