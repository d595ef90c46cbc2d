/*
 * Checks the usbmuxd packet layer alone, without a simulator: header encoding and its length
 * bounds, decoding from a buffer that may hold part of a packet or more than one, the exact XML of
 * a request, port byte swapping, and sending and receiving over a ScriptedConn that hands out its
 * input in reads of a fixed size. The helpers header and packet build the expected bytes by hand,
 * so each check compares the code under test with an independent little-endian layout rather than
 * with itself.
 */
#include "device/usbmuxd_packet.hpp"

#include <gtest/gtest.h>

#include "core/plist.hpp"
#include "device/usbmuxd_client.hpp"
#include "scripted_conn.hpp"

namespace corvane {
namespace {

using testing::concat;
using testing::ScriptedConn;
using testing::toBytes;
using testing::toString;

// Four 32-bit words (length, version, type, tag), each written least significant byte first.
Bytes header(std::uint32_t length, std::uint32_t version, std::uint32_t type, std::uint32_t tag) {
  Bytes b;
  for (std::uint32_t v : {length, version, type, tag}) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return b;
}

// The length word counts the 16-byte header as well as the XML body.
Bytes packet(const Dict& body, std::uint32_t version = 1, std::uint32_t type = 8, std::uint32_t tag = 1) {
  auto xml = encodePlistXML(Value(body));
  EXPECT_TRUE(xml.has_value());
  Bytes b = header(static_cast<std::uint32_t>(xml->size() + 16), version, type, tag);
  b.insert(b.end(), xml->begin(), xml->end());
  return b;
}

constexpr std::string_view kXMLHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// 316 is 0x13C, so the first word is 3C 01 00 00; version 1, type 8 and tag 1 complete the header.
TEST(UsbmuxdPacket, HeaderIsFourLittleEndianWords) {
  auto h = encodeMuxHeader(300, 1);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(Bytes(h->begin(), h->end()), header(316, 1, 8, 1));
  EXPECT_EQ(Bytes(h->begin(), h->begin() + 4), (Bytes{0x3C, 0x01, 0x00, 0x00}));
}

// Below 16 is a protocol error because the length cannot even cover the header; 16 itself, an
// empty body, is accepted; the limit is inclusive, and one byte more is tooLarge.
TEST(UsbmuxdPacket, HeaderLengthChecks) {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::string error;  // empty: accepted
    ErrorKind kind = ErrorKind::generic;
  };
  const Case cases[] = {
      {"zero", 0, "invalid usbmuxd plist length 0", ErrorKind::protocol},
      {"fifteen", 15, "invalid usbmuxd plist length 15", ErrorKind::protocol},
      {"header only", 16, ""},
      {"at the bound", kMuxMaxPacketLength, ""},
      {"beyond the bound", kMuxMaxPacketLength + 1,
       "usbmuxd packet length 16777217 exceeds the limit of 16777216 bytes", ErrorKind::tooLarge},
      {"largest field", 0xFFFFFFFFu, "usbmuxd packet length 4294967295 exceeds the limit of 16777216 bytes",
       ErrorKind::tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = decodeMuxHeader(header(c.length, 1, 8, 1));
    if (c.error.empty()) {
      ASSERT_TRUE(h.has_value()) << h.error().message();
      EXPECT_EQ(h->length, c.length);
    } else {
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().message(), c.error);
      EXPECT_EQ(h.error().kind(), c.kind);
    }
  }
}

// Only the length is validated; version, type and tag are returned as read. The integer 0 decodes
// as uint64.
TEST(UsbmuxdPacket, ReplyHeaderFieldsOtherThanLengthAreNotChecked) {
  Bytes p = packet(Dict{{"Number", Value(0)}}, 0xDEADBEEF, 0, 0xFFFFFFFF);
  auto d = decodeMuxPacket(p);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->header.version, 0xDEADBEEFu);
  EXPECT_EQ((*d)->header.type, 0u);
  EXPECT_EQ((*d)->header.tag, 0xFFFFFFFFu);
  EXPECT_EQ((*d)->message, (Dict{{"Number", Value(std::uint64_t{0})}}));
}

// Every strict prefix is a success with no packet, meaning read more; with two packets back to
// back, consumed covers only the first, so the caller keeps the rest for the next decode.
TEST(UsbmuxdPacket, EveryPrefixNeedsMoreAndTheWholeDecodes) {
  Dict body{{"MessageType", Value("Result")}, {"Number", Value(3)}};
  Bytes p = packet(body);
  Bytes twice = concat({p, p});
  for (std::size_t n = 0; n < p.size(); ++n) {
    SCOPED_TRACE(n);
    auto d = decodeMuxPacket(std::span<const std::uint8_t>(p.data(), n));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_FALSE(d->has_value());
  }
  auto d = decodeMuxPacket(twice);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->consumed, p.size());
  EXPECT_EQ(stringFromAny(Value((*d)->message).find("MessageType")), "Result");
  EXPECT_EQ(intFromAny(Value((*d)->message).find("Number")), 3);
}

// The header alone is enough to refuse: a length over the limit fails before any body byte is
// needed.
TEST(UsbmuxdPacket, OversizedLengthFailsBeforeTheBodyArrives) {
  Bytes h = header(0x7FFFFFFF, 1, 8, 1);
  auto d = decodeMuxPacket(h);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), ErrorKind::tooLarge);
}

TEST(UsbmuxdPacket, BodyThatIsNoDictionaryFails) {
  auto xml = encodePlistXML(Value(Array{Value(1)}));
  ASSERT_TRUE(xml.has_value());
  Bytes p = concat({header(static_cast<std::uint32_t>(xml->size() + 16), 1, 8, 1), toBytes(*xml)});
  auto d = decodeMuxPacket(p);
  EXPECT_FALSE(d.has_value());
}

TEST(UsbmuxdPacket, ListDevicesRequestIsExactXML) {
  // Keys appear in sorted order, with MessageType between the common identifying keys.
  auto e = encodeMuxMessage(kMuxRequestTag, muxRequest("ListDevices"));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  std::string want = std::string(kXMLHead) +
                     "<plist version=\"1.0\"><dict>"
                     "<key>BundleID</key><string>dev.pelko.bridge</string>"
                     "<key>ClientVersionString</key><string>pelko-bridge-1.0</string>"
                     "<key>MessageType</key><string>ListDevices</string>"
                     "<key>ProgName</key><string>PelkoBridge</string>"
                     "<key>kLibUSBMuxVersion</key><integer>3</integer>"
                     "</dict></plist>";
  EXPECT_EQ(e->body, want);
  EXPECT_EQ(Bytes(e->header.begin(), e->header.end()),
            header(static_cast<std::uint32_t>(want.size() + 16), 1, 8, 1));
}

// The two bytes of the 16-bit port trade places: 1 becomes 256 and 0x1234 becomes 0x3412.
TEST(UsbmuxdPacket, PortNumberHasItsBytesSwapped) {
  EXPECT_EQ(muxPortNumber(62078), 32498);
  EXPECT_EQ(muxPortNumber(0), 0);
  EXPECT_EQ(muxPortNumber(1), 256);
  EXPECT_EQ(muxPortNumber(0x1234), 0x3412);
}

// The 16-byte header and the body go out as two separate writes, each matching encodeMuxMessage.
TEST(MuxMessages, SendWritesHeaderThenBodyInTwoWrites) {
  ScriptedConn conn({});
  Dict msg = muxRequest("ListDevices");
  ASSERT_TRUE(muxSendMessage(conn, 1, msg).has_value());
  ASSERT_EQ(conn.writes.size(), 2u);
  EXPECT_EQ(conn.writes[0].size(), 16u);
  auto e = encodeMuxMessage(1, msg);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(conn.writes[0], Bytes(e->header.begin(), e->header.end()));
  EXPECT_EQ(toString(conn.writes[1]), e->body);
}

// Reads of one byte each must still rebuild the whole header and body; the odd version, type and
// tag are accepted.
TEST(MuxMessages, ReceiveOneBytePerRead) {
  Dict body{{"DeviceList", Value(Array{})}};
  ScriptedConn conn(packet(body, 7, 99, 42), 1);
  auto got = muxRecvMessage(conn);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, body);
}

// Input arrives 3 bytes per read. Ending on a packet boundary, or right after a whole header, is
// plain EOF; ending partway through the header or the body is unexpected EOF.
TEST(MuxMessages, ReceiveErrors) {
  Bytes good = packet(Dict{{"Number", Value(0)}});
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"closed before anything", {}, "EOF", ErrorKind::endOfInput},
      {"closed in the header", Bytes(good.begin(), good.begin() + 7), "unexpected EOF",
       ErrorKind::unexpectedEndOfInput},
      {"closed before the body", Bytes(good.begin(), good.begin() + 16), "EOF", ErrorKind::endOfInput},
      {"closed in the body", Bytes(good.begin(), good.end() - 1), "unexpected EOF",
       ErrorKind::unexpectedEndOfInput},
      {"length fifteen", header(15, 1, 8, 1), "invalid usbmuxd plist length 15", ErrorKind::protocol},
      {"length four gigabytes", header(0xFFFFFFFF, 1, 8, 1),
       "usbmuxd packet length 4294967295 exceeds the limit of 16777216 bytes", ErrorKind::tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn(c.input, 3);
    auto got = muxRecvMessage(conn);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().kind(), c.kind);
  }
}

// Reading in 4096-byte pieces must not go past the packet: consumed equals its exact size.
TEST(MuxMessages, LargeBodyGrowsAsBytesArrive) {
  // A body of 256 KiB read in 4 KiB pieces: the buffer is filled chunk by chunk.
  Dict body{{"Blob", Value(Bytes(256 << 10, 0xAB))}};
  ScriptedConn conn(packet(body), 4096);
  auto got = muxRecvMessage(conn);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, body);
  EXPECT_EQ(conn.consumed(), packet(body).size());
}

}  // namespace
}  // namespace corvane
