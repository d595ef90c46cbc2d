/*
 * Tests the HTTP/2 frame codec on its own. It decodes and encodes the 9-byte header, encodes the
 * frames the client sends, decodes incrementally from partial input under an optional length
 * bound, and builds and parses SETTINGS payloads.
 */
#include "rsd/h2_frame.hpp"

#include <gtest/gtest.h>

#include "gdb/pair_conn.hpp"

namespace corvane::rsd {
namespace {

using testing::hexOf;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The header is a 24-bit length, type, flags and a 31-bit stream ID. Here 0x80 in the top stream
// byte is the reserved bit, so decoding gives stream 3. Encoding 0x80000003 also writes the bit as
// 0.
TEST(H2Frame, HeaderRoundTripMasksTheReservedBit) {
  const std::uint8_t wire[9] = {0x01, 0x02, 0x03, 0x07, 0x81, 0x80, 0x00, 0x00, 0x03};
  auto h = h2DecodeFrameHeader(std::span<const std::uint8_t, 9>(wire));
  EXPECT_EQ(h.length, 0x010203u);
  EXPECT_EQ(h.type, kH2Goaway);
  EXPECT_EQ(h.flags, 0x81);
  EXPECT_EQ(h.streamID, 3u);
  auto back = h2EncodeFrameHeader(h.length, h.type, h.flags, 0x80000003u);
  EXPECT_EQ(hexOf(std::string(back.begin(), back.end())), "010203078100000003");
}

// Each frame's exact wire bytes. The initial SETTINGS and WINDOW_UPDATE here are the ones in the
// connection's start bytes.
TEST(H2Frame, EncodesTheFramesThisSystemSends) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* hex;
  } cases[] = {
      {"HEADERS stream 1", *h2EncodeFrame(kH2Headers, kH2FlagEndHeaders, 1, {}), "000000010400000001"},
      {"HEADERS stream 3", *h2EncodeFrame(kH2Headers, kH2FlagEndHeaders, 3, {}), "000000010400000003"},
      {"SETTINGS ack", *h2EncodeFrame(kH2Settings, kH2FlagAck, 0, {}), "000000040100000000"},
      {"initial SETTINGS",
       *h2EncodeFrame(kH2Settings, 0, 0, h2SettingsPayload(std::vector<H2Setting>{{3, 100}, {4, 1048576}})),
       "00000c040000000000000300000064000400100000"},
      {"WINDOW_UPDATE", *h2EncodeFrame(kH2WindowUpdate, 0, 0, Bytes{0x00, 0x0f, 0x00, 0x01}),
       "000004080000000000000f0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexOf(str(c.frame)), c.hex);
  }
}

// A 12-byte DATA frame (9 header + 3 payload) followed by a 17-byte PING is decoded from every
// prefix. Below 12 bytes the result is "need more" with nothing consumed. From 12 on, exactly 12
// bytes are consumed, and the PING decodes only when all 29 bytes are present.
TEST(H2Frame, DecodesAtEverySplitAndNeedsMoreBeforeThat) {
  Bytes two = *h2EncodeFrame(kH2Data, 0, 1, Bytes{'a', 'b', 'c'});
  Bytes ping = *h2EncodeFrame(kH2Ping, 0, 0, Bytes(8, 7));
  two.insert(two.end(), ping.begin(), ping.end());
  for (std::size_t cut = 0; cut <= two.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto r = h2DecodeFrame(std::span<const std::uint8_t>(two.data(), cut));
    ASSERT_TRUE(r);
    if (cut < 12) {
      EXPECT_FALSE(r->frame.has_value());
      EXPECT_EQ(r->consumed, 0u);
      continue;
    }
    ASSERT_TRUE(r->frame.has_value());
    EXPECT_EQ(r->consumed, 12u);
    EXPECT_EQ(r->frame->type, kH2Data);
    EXPECT_EQ(r->frame->streamID, 1u);
    EXPECT_EQ(str(r->frame->payload), "abc");
    auto rest = h2DecodeFrame(std::span<const std::uint8_t>(two.data() + 12, cut - 12));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->frame.has_value(), cut == two.size());
  }
}

// The header declares 0x004001 = 16385 bytes against a bound of 16384, so the error comes from the
// header alone with no payload present.
TEST(H2Frame, LengthAboveTheBoundFailsBeforeThePayload) {
  const std::uint8_t hdr[9] = {0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  auto r = h2DecodeFrame(std::span<const std::uint8_t>(hdr, 9), 0x4000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::tooLarge);
  EXPECT_EQ(r.error().message(), "h2: frame length 16385 exceeds 16384");
  // Without an explicit bound every 24-bit length is accepted (here: need more).
  auto any = h2DecodeFrame(std::span<const std::uint8_t>(hdr, 9));
  ASSERT_TRUE(any);
  EXPECT_FALSE(any->frame.has_value());
}

// Each setting is 6 bytes, so two make 12. Cutting to 5 bytes fails on length, and the message
// gives the byte count.
TEST(H2Frame, SettingsPayloadParses) {
  auto p = h2SettingsPayload(std::vector<H2Setting>{{3, 100}, {4, 1048576}});
  auto s = h2ParseSettings(p);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[1].id, 4);
  EXPECT_EQ((*s)[1].value, 1048576u);
  auto bad = h2ParseSettings(std::span<const std::uint8_t>(p.data(), 5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "h2: SETTINGS payload of 5 bytes is not a multiple of 6");
}

}  // namespace
}  // namespace corvane::rsd
