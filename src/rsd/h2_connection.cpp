/*
 * Runs a minimal HTTP/2 exchange over one connection with two fixed streams. newH2Connection
 * writes the preface, settings and a window update, then acknowledges the peer's first SETTINGS.
 * writeStream opens a stream with an empty HEADERS frame before its first DATA frame. readStream
 * pulls frames until the requested stream's buffer holds enough bytes, buffering DATA for both
 * streams whichever one is being read.
 */
#include "rsd/h2_connection.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane::rsd {

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;
constexpr H2Setting kInitialSettings[] = {{0x3, 100}, {0x4, 1048576}};
constexpr std::uint8_t kWindowIncrement[] = {0x00, 0x0F, 0x00, 0x01};

// Adapts the connection to ByteReader so that readExact can fill frame headers and payloads. An
// empty request returns 0 without touching the connection.
class ConnReader final : public ByteReader {
 public:
  explicit ConnReader(net::Conn& c) : c_(c) {}
  Result<std::size_t> read(std::span<std::uint8_t> dst) override {
    if (dst.empty()) return std::size_t{0};
    return c_.read(dst);
  }

 private:
  net::Conn& c_;
};

}  // namespace

Result<H2Frame> h2ReadFrame(net::Conn& conn) {
  ConnReader r(conn);
  std::array<std::uint8_t, kH2FrameHeaderSize> hdr;
  if (auto s = readExact(r, hdr); !s) return Error::wrap("h2ReadFrame", s.error());
  auto h = h2DecodeFrameHeader(hdr);
  H2Frame f{h.type, h.flags, h.streamID, {}};
  // The payload grows one piece of at most kReadPiece bytes at a time, so a large declared length
  // is only allocated as its bytes arrive. A length of 150000 is read as 65536, 65536 and 18928.
  while (f.payload.size() < h.length) {
    std::size_t have = f.payload.size();
    std::size_t piece = std::min<std::size_t>(kReadPiece, h.length - have);
    f.payload.resize(have + piece);
    auto s = readExact(r, std::span<std::uint8_t>(f.payload.data() + have, piece));
    if (!s) {
      Error e = s.error();
      // Once some payload has been read, a clean end becomes "unexpected EOF", because the frame
      // was cut short.
      if (have > 0 && e.kind() == ErrorKind::endOfInput)
        e = Error("unexpected EOF", ErrorKind::unexpectedEndOfInput);
      return Error::wrap("h2ReadFrame payload", e);
    }
  }
  return f;
}

Status h2WriteFrame(net::Conn& conn, std::uint8_t type, std::uint8_t flags, std::uint32_t streamID,
                    std::span<const std::uint8_t> payload) {
  if (payload.size() > kH2MaxFrameLength) {
    return errorf(ErrorKind::invalidArgument, "h2: payload of {} bytes does not fit one frame",
                  payload.size());
  }
  auto h = h2EncodeFrameHeader(static_cast<std::uint32_t>(payload.size()), type, flags, streamID);
  // The header and the payload go out as two separate writes. An empty payload skips the second
  // write.
  if (auto s = conn.write(h); !s) return s;
  if (!payload.empty()) return conn.write(payload);
  return {};
}

Status h2WriteSettings(net::Conn& conn, std::span<const H2Setting> entries) {
  return h2WriteFrame(conn, kH2Settings, 0, 0, h2SettingsPayload(entries));
}

Status H2StreamBuffer::append(std::span<const std::uint8_t> bytes, std::uint32_t streamID) {
  // The check subtracts from the bound instead of adding to the size, so the sum cannot overflow.
  // An append that does not fit leaves the buffer unchanged.
  if (bytes.size() > kH2MaxStreamBuffer - size()) {
    return errorf(ErrorKind::tooLarge, "h2: stream {} buffer would exceed {} bytes", streamID,
                  kH2MaxStreamBuffer);
  }
  // Consumed bytes at the front are erased only once they make up at least half the vector. With
  // 100 bytes and off_ 60, the 60 are erased and 40 remain at offset 0.
  if (off_ > 0 && off_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return {};
}

void H2StreamBuffer::take(std::span<std::uint8_t> dst) {
  // The caller must request no more than is buffered; readStream's loop guarantees this before
  // calling.
  std::memcpy(dst.data(), data_.data() + off_, dst.size());
  off_ += dst.size();
  // A fully drained buffer is reset so that the next append starts at the front.
  if (off_ == data_.size()) {
    data_.clear();
    off_ = 0;
  }
}

Status h2Connection::writeStream(std::uint32_t streamID, std::span<const std::uint8_t> data) {
  // Stream 3 uses scOpened and every other id uses csOpened, so only the first write on each sends
  // the empty HEADERS frame.
  bool& opened = streamID == 3 ? scOpened : csOpened;
  if (!opened) {
    if (auto s = h2WriteFrame(*conn, kH2Headers, kH2FlagEndHeaders, streamID, {}); !s) return s;
    opened = true;
  }
  return h2WriteFrame(*conn, kH2Data, 0, streamID, data);
}

Result<std::size_t> h2Connection::readStream(std::uint32_t streamID, std::span<std::uint8_t> dst) {
  if (dst.empty()) return std::size_t{0};
  H2StreamBuffer& buf = streamID == 3 ? scBuf : csBuf;
  // A request larger than the bound is refused up front, because the buffer could never hold it
  // and the loop would fail on append.
  if (dst.size() > kH2MaxStreamBuffer) {
    return errorf(ErrorKind::tooLarge, "h2: read of {} bytes exceeds the stream buffer bound of {} bytes",
                  dst.size(), kH2MaxStreamBuffer);
  }
  while (buf.size() < dst.size()) {
    auto f = h2ReadFrame(*conn);
    if (!f) return std::move(f).error();
    switch (f->type) {
      case kH2Data:
        // DATA for the stream not being read is still buffered so that a later read finds it. DATA
        // on any other stream id is dropped.
        if (f->streamID == 1) {
          if (auto s = csBuf.append(f->payload, 1); !s) return s.error();
        } else if (f->streamID == 3) {
          if (auto s = scBuf.append(f->payload, 3); !s) return s.error();
        }
        break;
      case kH2RstStream:
        closedStreams[f->streamID] = true;
        // A reset only ends this read when it names the requested stream; otherwise it is just
        // recorded in closedStreams.
        if (f->streamID == streamID) {
          return errorf(ErrorKind::reset, "received RST_STREAM on stream {}", f->streamID);
        }
        break;
      case kH2Settings:
        // A non-ack SETTINGS frame is acknowledged at once, and the read goes on even if writing
        // the acknowledgment fails.
        if (!(f->flags & kH2FlagAck)) (void)h2WriteFrame(*conn, kH2Settings, kH2FlagAck, 0, {});
        break;
      case kH2Goaway:
        return Error("received GOAWAY", ErrorKind::protocol);
      default:
        break;
    }
  }
  buf.take(dst);
  return dst.size();
}

Status h2Connection::Close() {
  conn->close();
  return {};
}

Result<h2Connection> newH2Connection(net::Conn& conn) {
  // The wrapper is built before the handshake and returned only when every handshake step
  // succeeds.
  h2Connection h(conn);
  if (auto s = conn.write(kH2Preface); !s) return Error::wrap("h2: failed to write preface", s.error());
  if (auto s = h2WriteSettings(conn, kInitialSettings); !s) {
    return Error::wrap("h2: failed to write settings", s.error());
  }
  if (auto s = h2WriteFrame(conn, kH2WindowUpdate, 0, 0, kWindowIncrement); !s) {
    return Error::wrap("h2: failed to write window update", s.error());
  }
  auto first = h2ReadFrame(conn);
  if (!first) return Error::wrap("h2: failed to read settings", first.error());
  // Only a non-ack SETTINGS frame is acknowledged here. Any other first frame is consumed and
  // dropped.
  if (first->type == kH2Settings && !(first->flags & kH2FlagAck)) {
    if (auto s = h2WriteFrame(conn, kH2Settings, kH2FlagAck, 0, {}); !s) {
      return Error::wrap("h2: failed to write settings ack", s.error());
    }
  }
  return h;
}

}  // namespace corvane::rsd
