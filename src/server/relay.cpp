#include "server/relay.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/log.hpp"

namespace corvane::server {

CopyBufferPool& CopyBufferPool::instance() {
  static CopyBufferPool pool;
  return pool;
}

CopyBufferPool::Buffer CopyBufferPool::take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      Buffer b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
  }
  return Buffer(new std::uint8_t[kCopyBufferSize]);
}

void CopyBufferPool::put(Buffer b) {
  constexpr std::size_t kMaxIdle = 16;  // idle buffers beyond this are dropped
  std::lock_guard lk(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(b));
}

void runRelay(WSConn& ws, net::Conn& device, const RelayTags& tags) {
  std::atomic<bool> cancelled{false};

  // Device to WebSocket, on a thread of its own.
  std::thread fromDevice([&] {
    auto buf = CopyBufferPool::instance().take();
    for (;;) {
      device.setReadDeadline(net::after(std::chrono::seconds(30)));
      auto n = device.read(std::span(buf.get(), kCopyBufferSize));
      if (!n) {
        if (cancelled.load()) break;
        if (n.error().is(ErrorKind::timeout)) continue;  // an idle device does not end the relay
        if (!n.error().is(ErrorKind::endOfInput)) logf("{} read error: {}", tags.fromDevice, n.error());
        break;
      }
      if (auto st = ws.WriteMessage(std::span<const std::uint8_t>(buf.get(), *n)); !st) {
        if (!cancelled.load()) logf("{} write error: {}", tags.fromDevice, st.error());
        break;
      }
    }
    CopyBufferPool::instance().put(std::move(buf));
    cancelled.store(true);
    (void)ws.Close();  // the web app learns at once that its device connection is gone
  });

  // WebSocket to device, on this thread.
  for (;;) {
    auto msg = ws.ReadMessage();
    if (!msg) {
      if (!msg.error().is(ErrorKind::endOfInput) && !cancelled.load()) {
        logf("{} read error: {}", tags.toDevice, msg.error());
      }
      break;
    }
    if (auto st = device.write(msg->payload); !st) {
      if (!cancelled.load()) logf("{} write error: {}", tags.toDevice, st.error());
      break;
    }
    ws.recyclePayload(std::move(msg->payload));
  }
  cancelled.store(true);
  device.close();  // wakes the device reader
  fromDevice.join();
  (void)ws.Close();
}

}  // namespace corvane::server
