/*
 * Tests the GDB remote-protocol client calls against a scripted peer on the other end of a socket
 * pair. gdbReadPacket is checked for returning payloads without checking checksums or expanding
 * escapes, for stopping at the end of one packet, for naming the step that failed, and for
 * bounding the whole packet by one deadline. gdbSendCommand is checked for the ack exchange, for
 * taking the first reply packet, and for prefixing failures with the command name. Each case
 * builds a fresh Pair so no bytes carry over between cases.
 */
#include "gdb/gdb_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "gdb/pair_conn.hpp"

namespace corvane::gdb {
namespace {

using namespace std::chrono_literals;
using testing::makeConnPair;
using testing::PairConn;

// Reads exactly |n| bytes from the peer side (or fewer when it fails).
std::string peerRead(PairConn& peer, std::size_t n) {
  // One deadline covers the whole read, so a client that never writes ends the loop after at most
  // two seconds instead of hanging the peer thread.
  peer.setReadDeadline(net::after(2s));
  std::string out;
  while (out.size() < n) {
    std::uint8_t buf[256];
    auto r = peer.read(std::span<std::uint8_t>(buf, std::min(sizeof buf, n - out.size())));
    if (!r) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  return out;
}

struct Pair {
  std::unique_ptr<PairConn> client, peer;
  // makeConnPair returns two connected ends: client goes to the code under test and peer plays the
  // remote stub.
  Pair() { std::tie(client, peer) = makeConnPair(); }
};

TEST(GdbReadPacket, ReturnsPayloadsAsReceived) {
  struct Case {
    const char* name;
    std::string wire;
    std::string payload;
  } cases[] = {
      {"ack then packet", "+$OK#9a", "OK"},
      {"wrong checksum", "$OK#00", "OK"},
      {"stop reply", "$T05thread:1;#d7", "T05thread:1;"},
      {"escape and run-length unexpanded", "$x}]y*!#00", "x}]y*!"},
  };
  // A leading '+' ack is skipped. '#00' is accepted although 'O' + 'K' is 0x4f + 0x4b = 0x9a, so
  // the checksum is not checked. '}' and '*' stay in the payload exactly as sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.peer->write(c.wire));
    auto r = gdbReadPacket(*p.client, 1s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.payload);
  }
}

TEST(GdbReadPacket, LeavesTheNextPacketOnTheConnection) {
  Pair p;
  // Both packets go out in one write, so gdbReadPacket must stop after the first checksum and
  // leave '$E01#a6' readable for the next call.
  ASSERT_TRUE(p.peer->write(std::string_view("$OK#9a$E01#a6")));
  auto a = gdbReadPacket(*p.client, 1s);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "OK");
  p.peer->close();  // the second packet must already be in the client's socket buffer
  auto b = gdbReadPacket(*p.client, 1s);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, "E01");
}

TEST(GdbReadPacket, NamesTheStepThatFailed) {
  struct Case {
    const char* name;
    std::string wire;
    std::string want;
  } cases[] = {
      {"nothing", "", "reading packet start: EOF"},
      {"only acks", "++", "reading packet start: EOF"},
      {"cut in payload", "$O", "reading packet payload: EOF"},
      {"cut in checksum", "$OK#9", "reading packet checksum: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.peer->write(c.wire));
    // Destroying the peer closes it, so the client reads the scripted bytes and then end of
    // stream. 'only acks' shows that '+' bytes are skipped while the reader looks for '$'.
    p.peer.reset();
    auto r = gdbReadPacket(*p.client, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The error kind survives the step prefix, so callers can test for end of input without
    // parsing the message.
    EXPECT_TRUE(r.error().is(ErrorKind::endOfInput));
  }
}

TEST(GdbReadPacket, DeadlineCoversTheWholePacket) {
  Pair p;
  // A peer that trickles payload bytes more often than the limit but never finishes.
  std::thread peer([&] {
    (void)p.peer->write(std::string_view("$"));
    // The gaps of 60 ms are shorter than the 300 ms limit, so a limit that restarted on each byte
    // would never expire.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(60ms);
      if (!p.peer->write(std::string_view("a"))) break;
    }
  });
  auto start = net::Clock::now();
  auto r = gdbReadPacket(*p.client, 300ms);
  auto took = net::Clock::now() - start;
  // Closing the client before the join lets the peer's next write fail and its loop end early.
  p.client->close();
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading packet payload: i/o timeout");
  EXPECT_TRUE(r.error().is(ErrorKind::timeout));
  EXPECT_LT(took, 1000ms);  // not renewed per byte (twenty bytes at 60 ms would pass 1.2 s)
}

TEST(GdbSendCommand, WithAckExchangesAcknowledgements) {
  Pair p;
  std::string seen;
  std::thread peer([&] {
    // 19 bytes is '$', the 15-byte command, '#' and two checksum digits.
    seen = peerRead(*p.peer, 19);
    (void)p.peer->write(std::string_view("+$OK#9a"));
    // The last byte is the client's '+' for the reply, which it sends only in ack mode.
    seen += peerRead(*p.peer, 1);
  });
  auto r = gdbSendCommand(*p.client, "QStartNoAckMode", true, 1s);
  peer.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "OK");
  EXPECT_EQ(seen, "$QStartNoAckMode#b0+");
}

TEST(GdbSendCommand, WithoutAckWritesOnlyThePacket) {
  Pair p;
  std::thread peer([&] {
    (void)peerRead(*p.peer, 14);
    (void)p.peer->write(std::string_view("$E08#ad"));
  });
  // 'vAttach;1f' is 10 bytes, so the framed packet the peer reads is 14.
  auto r = gdbSendCommand(*p.client, "vAttach;1f", false, 1s);
  peer.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "E08");
  // Nothing else was written: the peer sees end of stream after the packet.
  p.client->close();
  p.peer->setReadDeadline(net::after(1s));
  std::uint8_t b;
  // Once the client closes, the peer must get end of stream at once rather than a trailing '+'.
  auto more = p.peer->read(std::span<std::uint8_t>(&b, 1));
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().is(ErrorKind::endOfInput));
}

TEST(GdbSendCommand, TakesTheFirstPacketAsTheReply) {
  Pair p;
  // Two packets are queued. Only the first, whose '#00' checksum goes unchecked, becomes the
  // reply.
  ASSERT_TRUE(p.peer->write(std::string_view("$O48656c6c6f#00$OK#9a")));
  auto r = gdbSendCommand(*p.client, "qLaunchSuccess", false, 1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "O48656c6c6f");
}

TEST(GdbSendCommand, FailuresNameTheCommand) {
  struct Case {
    const char* name;
    bool ack;
    std::string peerSends;
    bool closeClientFirst;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {"negative ack", true, "-", false, "expected '+' ack for QStartNoAckMode, got '-'",
       ErrorKind::protocol},
      {"no ack", true, "", false, "reading ack for QStartNoAckMode: EOF", ErrorKind::endOfInput},
      {"no reply", false, "", false, "reading response for QStartNoAckMode: reading packet start: EOF",
       ErrorKind::endOfInput},
      {"reply cut", true, "+$O", false, "reading response for QStartNoAckMode: reading packet payload: EOF",
       ErrorKind::endOfInput},
      {"closed connection", false, "", true, "sending QStartNoAckMode: write: use of closed connection",
       ErrorKind::closed},
  };
  // Each message is the inner error prefixed by the step and the command: 'sending', 'reading ack
  // for' or 'reading response for'. 'reply cut' gets its ack and then fails inside the payload.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.closeClientFirst) p.client->close();
    std::thread peer([&] {
      // When the client was closed first nothing is sent, so the peer must not wait for the 19
      // command bytes.
      if (!c.closeClientFirst) (void)peerRead(*p.peer, 19);
      (void)p.peer->write(c.peerSends);
      p.peer->close();
    });
    auto r = gdbSendCommand(*p.client, "QStartNoAckMode", c.ack, 1s);
    // A second close is harmless because PairConn::close acts only on its first call.
    if (c.closeClientFirst) p.peer->close();
    peer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().is(c.kind));
  }
}

TEST(GdbSendCommand, SilentPeerTimesOut) {
  Pair p;
  // Without ack mode the first read is the reply packet, so the 50 ms limit runs out while waiting
  // for the packet start.
  auto r = gdbSendCommand(*p.client, "D", false, 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading response for D: reading packet start: i/o timeout");
  EXPECT_TRUE(r.error().is(ErrorKind::timeout));
}

}  // namespace
}  // namespace corvane::gdb
