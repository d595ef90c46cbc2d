// Byte relays between a WebSocket and a device connection.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "net/conn.hpp"
#include "server/websocket.hpp"

namespace corvane::server {

inline constexpr std::size_t kCopyBufferSize = 65536;

// The process-wide pool of 65536-byte copy buffers. A copying task holds one for
// its whole life; the pool keeps at most a few idle ones.
class CopyBufferPool {
 public:
  using Buffer = std::unique_ptr<std::uint8_t[]>;
  static CopyBufferPool& instance();
  Buffer take();
  void put(Buffer b);

 private:
  std::mutex mu_;
  std::vector<Buffer> idle_;  // GUARDED_BY(mu_)
};

// Log tags of one relay's two directions, e.g. "[ws->muxd]" and "[muxd->ws]".
struct RelayTags {
  std::string_view toDevice;
  std::string_view fromDevice;
};

// Copies WebSocket messages to |device| and device reads to WebSocket binary
// messages until either side ends. When one side ends, the other copy stops at
// once: the device connection is closed and the web app gets a close frame.
// Returns when both directions have ended; |ws| and |device| are closed then.
void runRelay(WSConn& ws, net::Conn& device, const RelayTags& tags);

}  // namespace corvane::server
