// The client side of the small HTTP/2 framing subset that RSD and the CoreDevice services
// speak: connection start, empty HEADERS to open a stream, DATA frames out, and reading
// frames until one stream has enough DATA. No HPACK, no flow-control accounting, no
// stream state machine. Streams 1 (requests) and 3 (replies) are the only ones used.
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "core/result.hpp"
#include "core/value.hpp"
#include "net/conn.hpp"
#include "rsd/byte_reader.hpp"
#include "rsd/h2_frame.hpp"

namespace corvane::rsd {

// Bound on the unconsumed DATA buffered for one stream. A peer that sends more for a
// stream than the reader takes fails the read instead of growing memory without end.
inline constexpr std::size_t kH2MaxStreamBuffer = 16u << 20;

// Reads one frame from |conn|. The payload is read as it arrives, in pieces of at most
// 64 KiB, so a declared length reserves no memory ahead of the bytes.
// Errors: "h2ReadFrame: %w" (header; "EOF" when nothing arrived, "unexpected EOF" when cut
// short), "h2ReadFrame payload: %w".
Result<H2Frame> h2ReadFrame(net::Conn& conn);
// Writes the 9-byte header in one write and a non-empty payload in a second; a write
// error is returned unchanged.
Status h2WriteFrame(net::Conn& conn, std::uint8_t type, std::uint8_t flags, std::uint32_t streamID,
                    std::span<const std::uint8_t> payload);
// One SETTINGS frame (flags 0, stream 0) carrying |entries| in order.
Status h2WriteSettings(net::Conn& conn, std::span<const H2Setting> entries);

// Unconsumed DATA of one stream.
class H2StreamBuffer {
 public:
  std::size_t size() const { return data_.size() - off_; }
  Status append(std::span<const std::uint8_t> bytes, std::uint32_t streamID);
  // Moves dst.size() bytes (no more than size()) from the front into |dst|.
  void take(std::span<std::uint8_t> dst);

 private:
  Bytes data_;
  std::size_t off_ = 0;
};

// One HTTP/2 connection over a byte stream it does not own. Used from one task at a time.
class h2Connection {
 public:
  explicit h2Connection(net::Conn& c) : conn(&c) {}

  // Opens the stream with an empty HEADERS frame (END_HEADERS) on first use, then sends
  // |data| as one DATA frame without END_STREAM. Write errors are returned unchanged.
  Status writeStream(std::uint32_t streamID, std::span<const std::uint8_t> data);
  // Fills |dst| completely from the stream's DATA, reading frames as needed; never a
  // partial count. Errors: a frame read failure unchanged, "received RST_STREAM on stream
  // %d" for a reset of this stream, "received GOAWAY", and the buffer bound (tooLarge).
  Result<std::size_t> readStream(std::uint32_t streamID, std::span<std::uint8_t> dst);
  // Closes the byte stream.
  Status Close();

  net::Conn* conn;
  H2StreamBuffer csBuf;  // DATA received on stream 1
  H2StreamBuffer scBuf;  // DATA received on stream 3
  bool csOpened = false;
  bool scOpened = false;
  std::map<std::uint32_t, bool> closedStreams;  // streams the peer reset; recorded only
};

// Starts HTTP/2 on |conn|: preface, SETTINGS (max concurrent streams 100, initial window
// 1048576), WINDOW_UPDATE of 983041 on stream 0 (58 bytes in all), then reads one frame
// and acknowledges it when it is a SETTINGS frame without ACK. On failure |conn| is left
// open for its owner to close.
// Errors: "h2: failed to write preface: %w", "h2: failed to write settings: %w",
// "h2: failed to write window update: %w", "h2: failed to read settings: %w",
// "h2: failed to write settings ack: %w".
Result<h2Connection> newH2Connection(net::Conn& conn);

// One stream of a connection as a byte reader; every read fills its destination.
class streamReader final : public ByteReader {
 public:
  streamReader(h2Connection& conn, std::uint32_t stream) : h(conn), streamID(stream) {}
  Result<std::size_t> Read(std::span<std::uint8_t> dst) { return h.readStream(streamID, dst); }
  Result<std::size_t> read(std::span<std::uint8_t> dst) override { return Read(dst); }

  h2Connection& h;
  std::uint32_t streamID;
};

}  // namespace corvane::rsd
