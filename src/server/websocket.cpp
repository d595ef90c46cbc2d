#include "server/websocket.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::server {

Result<std::size_t> BufferedReader::read(std::span<std::uint8_t> out) {
  if (pos_ < buf_.size()) {
    std::size_t n = std::min(out.size(), buf_.size() - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      pos_ = 0;
    }
    return n;
  }
  return conn_.read(out);
}

Status BufferedReader::readFull(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = read(out.subspan(got));
    if (!n) {
      if (got > 0 && n.error().is(ErrorKind::endOfInput)) {
        return Error("unexpected EOF", ErrorKind::unexpectedEndOfInput);
      }
      return n.error();
    }
    got += *n;
  }
  return {};
}

WSConn::WSConn(net::ConnPtr conn, std::string buffered)
    : conn_(std::move(conn)), br_(*conn_, std::move(buffered)) {}

WSConn::~WSConn() { conn_->close(); }

Result<WSConn::Frame> WSConn::readFrame() {
  std::uint8_t head[14];
  if (auto st = br_.readFull(std::span(head, 2)); !st) return st.error();
  std::size_t need = frameHeaderSize(head[1]);
  // Each exact read of the header stands on its own: EOF right before it is EOF.
  std::size_t have = 2;
  std::size_t ext = (head[1] & 0x7f) == 126 ? 2 : (head[1] & 0x7f) == 127 ? 8 : 0;
  if (ext) {
    if (auto st = br_.readFull(std::span(head + have, ext)); !st) return st.error();
    have += ext;
  }
  if (have < need) {
    if (auto st = br_.readFull(std::span(head + have, need - have)); !st) return st.error();
  }
  auto decoded = decodeFrameHeader(std::span<const std::uint8_t>(head, need));
  if (!decoded) return decoded.error();
  const FrameHeader& h = **decoded;

  Frame f;
  f.opcode = h.opcode;
  f.payload = std::move(spare_);
  f.payload.clear();
  if (h.length > 0) {
    // Grow with the bytes that arrive rather than trusting the declared length.
    constexpr std::size_t kStep = 1 << 20;
    std::size_t got = 0;
    while (got < h.length) {
      std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(h.length - got, kStep));
      f.payload.resize(got + step);
      auto st = br_.readFull(std::span(f.payload.data() + got, step));
      if (!st) {
        if (got > 0 && st.error().is(ErrorKind::endOfInput)) {
          return Error("unexpected EOF", ErrorKind::unexpectedEndOfInput);
        }
        return st.error();
      }
      got += step;
    }
    if (h.masked) unmaskPayload(f.payload, h.mask);
  }
  return f;
}

Result<WSConn::Message> WSConn::ReadMessage() {
  for (;;) {
    auto f = readFrame();
    if (!f) return f.error();
    switch (f->opcode) {
      case kOpClose:
        (void)writeFrame(kOpClose, {});
        return Error("EOF", ErrorKind::endOfInput);
      case kOpPing:
        (void)writeFrame(kOpPong, f->payload);
        continue;
      case kOpPong:
        continue;
      default:
        return Message{f->opcode, std::move(f->payload)};
    }
  }
}

Status WSConn::WriteMessage(std::span<const std::uint8_t> data) { return writeFrame(kOpBinary, data); }

// Storage kept between messages: enough for a relay's 64 KiB messages. Larger
// buffers are let go, so that one big message does not stay resident on an idle relay.
constexpr std::size_t kKeptBuffer = 65536 + 16;

void WSConn::recyclePayload(Bytes&& payload) {
  if (payload.capacity() <= kKeptBuffer) spare_ = std::move(payload);
}

Status WSConn::writeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::lock_guard lk(mu_);
  return writeFrameLocked(opcode, payload);
}

Status WSConn::writeFrameLocked(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  if (closed_ && opcode != kOpClose) return Error("connection closed", ErrorKind::closed);
  if (opcode == kOpClose) {
    // RFC 6455 (5.5.1): an endpoint sends one close frame. The reply to the client's
    // close and the close of the relay's end would otherwise both go out.
    if (closeSent_) return {};
    closeSent_ = true;
  }
  // The frame is built in storage kept from the last one: a relay sends a frame per
  // device read, and a fresh 64 KiB allocation for each made the allocator give memory
  // back to the system and fault it in again on every message.
  encodeFrameInto(sendBuf_, opcode, payload);
  Status st =
      conn_->write(std::span(reinterpret_cast<const std::uint8_t*>(sendBuf_.data()), sendBuf_.size()));
  if (sendBuf_.capacity() > kKeptBuffer) {
    std::string().swap(sendBuf_);
  } else {
    sendBuf_.clear();
  }
  return st;
}

Status WSConn::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  (void)writeFrameLocked(kOpClose, {});
  conn_->close();
  return {};
}

}  // namespace corvane::server
