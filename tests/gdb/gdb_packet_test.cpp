/*
 * Tests the GDB packet helpers. Encoding frames a payload as '$payload#xx' with a two-digit
 * lower-case checksum. Also covered are the 'A' argument packet, decoding from a byte span or one
 * byte at a time, the payload size bound, and quoting single bytes for error messages. The span
 * decoder reports how many bytes it consumed, or no payload and nothing consumed while the packet
 * is incomplete.
 */
#include "gdb/gdb_packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::gdb {
namespace {

// Views the string's bytes without copying, so the span is valid only while the string lives.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(GdbPacket, EncodesKnownPackets) {
  struct Case {
    const char* payload;
    const char* wire;
  } cases[] = {
      {"c", "$c#63"},
      {"D", "$D#44"},
      {"QStartNoAckMode", "$QStartNoAckMode#b0"},
      {"OK", "$OK#9a"},
      {"", "$#00"},
      {"T05thread:1;", "$T05thread:1;#d7"},
      {"A4,0,2f61", "$A4,0,2f61#fc"},
  };
  // The wire form is '$', the payload, '#' and the checksum in two lower-case hex digits. 'OK'
  // gives 0x4f + 0x4b = 0x9a, and the empty payload gives 00.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(gdbEncodePacket(c.payload), c.wire);
  }
}

TEST(GdbPacket, ChecksumIsTheByteSumModulo256) {
  EXPECT_EQ(gdbChecksum(""), 0);
  EXPECT_EQ(gdbChecksum("c"), 0x63);
  // Three 0xff bytes sum to 765, which wraps to 765 - 512 = 253 (0xfd).
  EXPECT_EQ(gdbChecksum(std::string(3, '\xff')), (3 * 0xff) % 256);
  // Payloads are sent as given: "}" and "*" are not escaped.
  EXPECT_EQ(gdbEncodePacket("a}b*c"), "$a}b*c#" + fmt::format("{:02x}", gdbChecksum("a}b*c")));
}

TEST(GdbPacket, BuildsTheArgumentPacket) {
  // The number after 'A' is the decimal count of hex digits, two per byte: '/a' gives 4 and the
  // 56-byte path gives 112. The '0' is the argument index.
  EXPECT_EQ(buildArgvPacket("/a"), "A4,0,2f61");
  EXPECT_EQ(buildArgvPacket(""), "A0,0,");
  EXPECT_EQ(buildArgvPacket("/private/var/containers/Bundle/Application/X/App.app/App"),
            "A112,0,2f707269766174652f7661722f636f6e7461696e6572732f42756e646c652f4170706c69636174696f6e2f"
            "582f4170702e6170702f417070");
  // Bytes above 0x7f are hex-encoded as bytes.
  EXPECT_EQ(buildArgvPacket("\xc3\xa9"), "A4,0,c3a9");
}

TEST(GdbPacket, DecodesTable) {
  struct Case {
    const char* name;
    std::string wire;
    std::optional<std::string> payload;
    std::size_t consumed;
  } cases[] = {
      {"ack before packet", "+$OK#9a", "OK", 7},
      {"wrong checksum is not verified", "$OK#00", "OK", 6},
      {"stop reply", "$T05thread:1;#d7", "T05thread:1;", 16},
      {"escapes and run-length kept", "$a}]b*!#00", "a}]b*!", 10},
      {"junk before start", "x-+12$E08#ad", "E08", 12},
      {"following packet untouched", "$OK#9a$E01#a6", "OK", 6},
      {"empty payload", "$#00", "", 4},
      {"need more: no start", "+++", std::nullopt, 0},
      {"need more: in payload", "$O", std::nullopt, 0},
      {"need more: one checksum digit", "$OK#9", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // consumed counts junk and acks before '$' as well as the packet, for example 12 for
    // 'x-+12$E08#ad'. It is 0 whenever the payload is incomplete, even after '+' bytes.
    auto r = gdbDecodePacket(bytesOf(c.wire));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->payload, c.payload);
    EXPECT_EQ(r->consumed, c.consumed);
  }
}

TEST(GdbPacket, DecoderGivesTheSamePacketWhateverTheSplit) {
  const std::string wire = "+$T05thread:1;#d7$OK#9a";
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE(split);
    GdbPacketDecoder dec;
    std::vector<std::string> got;
    for (char c : wire) {
      // push takes one byte and yields a payload only when that byte completes a packet, so across
      // the whole wire exactly the two payloads come out, in order.
      auto r = dec.push(static_cast<std::uint8_t>(c));
      ASSERT_TRUE(r);
      if (r->has_value()) got.push_back(**r);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"T05thread:1;", "OK"}));
    // The span decoder: the first part alone is need-more or the first packet.
    auto first = gdbDecodePacket(bytesOf(std::string_view(wire).substr(0, split)));
    ASSERT_TRUE(first);
    // The first packet ends at index 16 (one ack plus 16 packet bytes), so any prefix shorter than
    // 17 bytes is still incomplete.
    if (split < 17) {
      EXPECT_FALSE(first->payload.has_value());
    } else {
      EXPECT_EQ(first->payload, "T05thread:1;");
      EXPECT_EQ(first->consumed, 17u);
    }
  }
}

TEST(GdbPacket, PayloadBeyondTheBoundFails) {
  // Exactly kGdbMaxPayload payload bytes decode; one byte more fails with tooLarge, and the
  // checksum is never compared.
  std::string wire = "$" + std::string(kGdbMaxPayload, 'a');
  auto ok = gdbDecodePacket(bytesOf(wire + "#00"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload->size(), kGdbMaxPayload);
  auto r = gdbDecodePacket(bytesOf(wire + "a#00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::tooLarge);
  EXPECT_EQ(r.error().message(), "packet payload exceeds 1048576 bytes");
}

TEST(GdbPacket, QuotesBytesLikeACharacterLiteral) {
  struct Case {
    std::uint8_t b;
    const char* want;
  } cases[] = {{'-', "'-'"},    {'x', "'x'"},      {'\n', "'\\n'"},     {0, "'\\x00'"},
               {'\'', "'\\''"}, {0x7f, "'\\x7f'"}, {0x80, "'\\u0080'"}, {0xe9, "'\xc3\xa9'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    EXPECT_EQ(quoteByte(c.b), c.want);
  }
}

}  // namespace
}  // namespace corvane::gdb
