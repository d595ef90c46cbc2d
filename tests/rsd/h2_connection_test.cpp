/*
 * Tests the client side of the HTTP/2 connection over an in-memory connection pair, with the test
 * acting as the server peer. `newH2Connection` writes a fixed 58-byte start and reads the peer's
 * first frame, which it acknowledges only if that frame is a non-ack SETTINGS. `writeStream` opens
 * a stream with an empty HEADERS frame on its first write, then sends DATA. `readStream` pulls
 * frames until the destination is full, buffering data for the other stream, answering SETTINGS
 * and failing on RST_STREAM, GOAWAY or end of input. The public fields `csOpened`, `scOpened`,
 * `csBuf`, `scBuf` and `closedStreams` are inspected directly to check that state.
 */
#include "rsd/h2_connection.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "gdb/pair_conn.hpp"

namespace corvane::rsd {
namespace {

using namespace std::chrono_literals;
using testing::hexOf;
using testing::makeConnPair;
using testing::PairConn;
using testing::readUpTo;

// The 58 bytes are the 24-byte preface, a 21-byte SETTINGS frame with settings 3=100 and
// 4=1048576, and a 13-byte WINDOW_UPDATE on stream 0: 24 + 21 + 13 = 58.
const std::string kStartHex = hexOf(kH2Preface) + "00000c040000000000" + "000300000064" + "000400100000" +
                              "000004080000000000" + "000f0001";
// An empty SETTINGS frame with the ACK flag on stream 0.
const std::string kAckHex = "000000040100000000";

// Builds raw frame bytes for the peer to send. It dereferences the encoder's result without
// checking it, so payloads must stay within what the encoder accepts.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload = {}) {
  auto b = h2EncodeFrame(
      type, flags, stream,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return std::string(b->begin(), b->end());
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each test gets a fresh client and peer, so bytes left over from one case cannot leak into the
// next.
struct Pair {
  std::unique_ptr<PairConn> client, peer;
  Pair() { std::tie(client, peer) = makeConnPair(); }
  // Starts HTTP/2 with the peer's first frame already waiting; returns the connection
  // and checks the bytes the client wrote.
  h2Connection start(const std::string& firstFrame, const std::string& wantWrittenHex) {
    // The peer's frame is written before the connection starts, so the start-up read finds it
    // without a second thread.
    EXPECT_TRUE(peer->write(firstFrame));
    auto h = newH2Connection(*client);
    EXPECT_TRUE(h) << h.error().message();
    // Reads exactly as many bytes as the expected hex stands for, two hex digits per byte.
    EXPECT_EQ(hexOf(readUpTo(*peer, wantWrittenHex.size() / 2)), wantWrittenHex);
    return std::move(*h);
  }
  // What the client wrote that the peer has not read yet (waits briefly).
  std::string pendingHex() { return hexOf(readUpTo(*peer, 1 << 16, 100ms)); }
};

// A plain SETTINGS first frame gets exactly one ACK after the start bytes, and neither stream is
// marked opened before anything is written.
TEST(H2Connection, StartWritesTheFiftyEightBytesAndAcknowledgesSettings) {
  ASSERT_EQ(kStartHex.size() / 2, 58u);
  Pair p;
  auto h = p.start(frame(kH2Settings, 0, 0, std::string("\x00\x03\x00\x00\x00\x10", 6)), kStartHex + kAckHex);
  EXPECT_FALSE(h.csOpened);
  EXPECT_FALSE(h.scOpened);
  EXPECT_EQ(p.pendingHex(), "");
}

// A first frame that is not a plain SETTINGS is consumed without a reply. Even DATA for stream 1
// is discarded, so the next read sees only the later frame.
TEST(H2Connection, OtherFirstFramesAreDroppedWithoutReply) {
  struct Case {
    const char* name;
    std::string first;
  } cases[] = {
      {"settings ack", frame(kH2Settings, kH2FlagAck, 0)},
      {"data on stream 1", frame(kH2Data, 0, 1, "lost")},
      {"ping", frame(kH2Ping, 0, 0, std::string(8, 'p'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto h = p.start(c.first, kStartHex);
    EXPECT_EQ(p.pendingHex(), "");
    // The dropped DATA is not seen by a later read.
    ASSERT_TRUE(p.peer->write(frame(kH2Data, 0, 1, "kept")));
    std::uint8_t buf[4];
    auto n = h.readStream(1, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, buf + 4), "kept");
  }
}

// Each start-up failure is wrapped with the step that failed, and the underlying error kind is
// kept. A frame cut inside its 9-byte header is an unexpected EOF. Input that ends exactly after
// the header is a plain EOF on the payload. Three of six payload bytes is an unexpected EOF.
TEST(H2Connection, StartFailuresNameTheStep) {
  struct Case {
    const char* name;
    std::string peerSends;
    bool closeClient;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {"closed before preface", "", true, "h2: failed to write preface: write: use of closed connection",
       ErrorKind::closed},
      {"no reply", "", false, "h2: failed to read settings: h2ReadFrame: EOF", ErrorKind::endOfInput},
      {"header cut", std::string(2, '\0'), false, "h2: failed to read settings: h2ReadFrame: unexpected EOF",
       ErrorKind::unexpectedEndOfInput},
      {"payload missing", frame(kH2Settings, 0, 0, "123456").substr(0, 9), false,
       "h2: failed to read settings: h2ReadFrame payload: EOF", ErrorKind::endOfInput},
      {"payload cut", frame(kH2Settings, 0, 0, "123456").substr(0, 12), false,
       "h2: failed to read settings: h2ReadFrame payload: unexpected EOF", ErrorKind::unexpectedEndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.closeClient) p.client->close();
    if (!c.closeClient) {
      ASSERT_TRUE(p.peer->write(c.peerSends));
    }
    // The peer thread drains the 58 start bytes so the client's writes can finish, then closes so
    // the client's settings read ends.
    std::thread peer([&] {
      if (!c.closeClient) (void)readUpTo(*p.peer, 58);
      p.peer->close();
    });
    auto h = newH2Connection(*p.client);
    peer.join();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.want);
    EXPECT_TRUE(h.error().is(c.kind));
  }
}

// The first write on a stream sends an empty HEADERS frame with END_HEADERS before its DATA, and
// later writes send only DATA. A zero-length write still sends an empty DATA frame, as the stream
// 3 bytes show.
TEST(H2Connection, WriteStreamOpensEachStreamOnce) {
  Pair p;
  auto h = p.start(frame(kH2Settings, kH2FlagAck, 0), kStartHex);
  ASSERT_TRUE(h.writeStream(1, bytes("ab")));
  ASSERT_TRUE(h.writeStream(1, bytes("c")));
  ASSERT_TRUE(h.writeStream(3, bytes("")));
  ASSERT_TRUE(h.writeStream(3, bytes("d")));
  EXPECT_TRUE(h.csOpened);
  EXPECT_TRUE(h.scOpened);
  EXPECT_EQ(p.pendingHex(),
            "000000010400000001"
            "0000020000000000016162"
            "000001000000000001"
            "63"
            "000000010400000003"
            "000000000000000003"
            "000001000000000003"
            "64");
}

// One read of 24 bytes on stream 1 walks past every frame type. SETTINGS is acknowledged and PING
// is not answered. Stream 5 data is dropped, stream 3 data is buffered, and RST_STREAM on stream 3
// is only recorded. HEADERS, PRIORITY and unknown types are skipped. The last DATA's 0x8 flag is
// ignored, so its bytes are taken as they are. From "ghijklmnXYZ" the read needs 8 (16 + 8 = 24),
// leaving 3 in `csBuf`, while `scBuf` holds the 4 bytes "for3".
TEST(H2Connection, ReadStreamHandlesEachFrameType) {
  Pair p;
  auto h = p.start(frame(kH2Settings, kH2FlagAck, 0), kStartHex);
  std::string in = frame(kH2Data, 0, 1, "0123456789abcdef") +  // 16 of the 24 wanted
                   frame(kH2Settings, 0, 0) +                  // acknowledged
                   frame(kH2Ping, 0, 0, "12345678") +          // not answered
                   frame(kH2WindowUpdate, 0, 0, std::string("\x00\x00\x10\x00", 4)) +
                   frame(kH2Data, 0, 5, "stream5") +                  // dropped
                   frame(kH2Data, 0, 3, "for3") +                     // kept for stream 3
                   frame(kH2RstStream, 0, 3, std::string(4, '\0')) +  // recorded only
                   frame(kH2Headers, kH2FlagEndHeaders, 1, "\x88") + frame(kH2Priority, 0, 1, "12345") +
                   frame(0x9, 0, 1) + frame(0xfa, 0, 1, "x") +  // ignored
                   frame(kH2Data, 0x8, 1, "ghijklmnXYZ");       // flags ignored, no unpadding
  ASSERT_TRUE(p.peer->write(in));
  std::uint8_t buf[24];
  auto n = h.readStream(1, buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 24u);
  EXPECT_EQ(std::string(buf, buf + 24), "0123456789abcdefghijklmn");
  EXPECT_EQ(p.pendingHex(), kAckHex);  // one SETTINGS ack, no PING reply
  EXPECT_EQ(h.closedStreams, (std::map<std::uint32_t, bool>{{3, true}}));
  EXPECT_EQ(h.scBuf.size(), 4u);
  EXPECT_EQ(h.csBuf.size(), 3u);
  std::uint8_t four[4];
  // Buffered data is returned from the buffer without touching the connection.
  ASSERT_TRUE(h.readStream(3, four));
  EXPECT_EQ(std::string(four, four + 4), "for3");
  std::uint8_t three[3];
  ASSERT_TRUE(h.readStream(1, three));
  EXPECT_EQ(std::string(three, three + 3), "XYZ");
  // An empty destination returns at once without touching the connection.
  p.client->close();
  auto zero = h.readStream(1, std::span<std::uint8_t>());
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
}

// RST_STREAM on the stream being read and GOAWAY both end the read with a named error. Only a
// reset adds the stream to `closedStreams`. Two bytes of data followed by GOAWAY or EOF still
// fail, because the 8-byte read is never filled.
TEST(H2Connection, ResetAndGoawayEndTheRead) {
  struct Case {
    const char* name;
    std::string in;
    std::uint32_t stream;
    std::string want;
  } cases[] = {
      {"reset of the stream read", frame(kH2RstStream, 0, 1, std::string(4, '\0')), 1,
       "received RST_STREAM on stream 1"},
      {"reset of stream 3 read", frame(kH2RstStream, 0, 3, std::string("\0\0\0\x08", 4)), 3,
       "received RST_STREAM on stream 3"},
      {"goaway", frame(kH2Goaway, 0, 0, std::string(8, '\0')), 1, "received GOAWAY"},
      {"goaway after other data", frame(kH2Data, 0, 1, "ab") + frame(kH2Goaway, 0, 0), 1, "received GOAWAY"},
      {"end of stream", frame(kH2Data, 0, 1, "ab"), 1, "h2ReadFrame: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto h = p.start(frame(kH2Settings, kH2FlagAck, 0), kStartHex);
    ASSERT_TRUE(p.peer->write(c.in));
    p.peer->close();
    std::uint8_t buf[8];
    auto n = h.readStream(c.stream, buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.want);
    EXPECT_EQ(h.closedStreams.count(c.stream), c.want.find("RST") != std::string::npos ? 1u : 0u);
  }
}

// The peer sends seventeen 1 MiB DATA frames on stream 3 while stream 1 is read. Sixteen fit in
// `scBuf` (16 << 20 = 16777216 bytes), and the seventeenth fails with `tooLarge` instead of
// growing the buffer.
TEST(H2Connection, StreamBufferIsBounded) {
  Pair p;
  auto h = p.start(frame(kH2Settings, kH2FlagAck, 0), kStartHex);
  // Stream 3 piles up while stream 1 is read; the frame that would pass the bound fails.
  std::thread peer([&] {
    std::string chunk = frame(kH2Data, 0, 3, std::string(1 << 20, 'x'));
    for (int i = 0; i < 17; ++i) {
      // The write loop stops once the client stops reading and is closed, so the thread can be
      // joined.
      if (!p.peer->write(chunk)) break;
    }
  });
  std::uint8_t buf[1];
  auto n = h.readStream(1, buf);
  // Closing the client unblocks any peer write still pending so `join` returns.
  p.client->close();
  peer.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), ErrorKind::tooLarge);
  EXPECT_EQ(n.error().message(), "h2: stream 3 buffer would exceed 16777216 bytes");
  EXPECT_EQ(h.scBuf.size(), 16u << 20);
  // A single read larger than the bound can never be satisfied and fails at once.
  std::vector<std::uint8_t> big(kH2MaxStreamBuffer + 1);
  auto r = h.readStream(1, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::tooLarge);
}

// `streamReader::Read` keeps reading until the destination is full, here joining three frames of
// 2, 2 and 1 bytes.
TEST(H2Connection, StreamReaderFillsEveryRead) {
  Pair p;
  auto h = p.start(frame(kH2Settings, kH2FlagAck, 0), kStartHex);
  ASSERT_TRUE(
      p.peer->write(frame(kH2Data, 0, 3, "ab") + frame(kH2Data, 0, 3, "cd") + frame(kH2Data, 0, 3, "e")));
  streamReader r(h, 3);
  std::uint8_t buf[5];
  auto n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(std::string(buf, buf + 5), "abcde");
}

}  // namespace
}  // namespace corvane::rsd
