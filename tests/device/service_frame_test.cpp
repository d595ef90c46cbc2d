/*
 * Tests service message framing, in which each plist body sits behind a 4-byte big-endian length
 * that counts only the body. encodeServiceMessage builds the prefix and body, and
 * sendServiceMessage writes them as two writes. decodeServiceFrame parses a buffer and returns an
 * empty inner optional while bytes are still missing, and recvServiceMessage reads one frame from
 * a connection. Declared lengths above kServiceMaxBodyLength fail as tooLarge before any body is
 * read.
 */
#include "device/service_frame.hpp"

#include <gtest/gtest.h>

#include "core/plist.hpp"
#include "device/plist_service.hpp"
#include "scripted_conn.hpp"

namespace corvane {
namespace {

using testing::concat;
using testing::ScriptedConn;
using testing::toBytes;
using testing::toString;

// Frames a dictionary as XML the way a service sends it, failing the test if encoding fails.
Bytes frame(const Dict& body) {
  auto xml = encodePlistXML(Value(body));
  EXPECT_TRUE(xml.has_value());
  return testing::lengthPrefixed(*xml);
}

TEST(ServiceFrame, LengthIsBigEndianWithoutThePrefix) {
  auto p = encodeServiceLength(300);
  ASSERT_TRUE(p.has_value());
  // 300 is 0x12C, so the four bytes are 00 00 01 2C.
  EXPECT_EQ(Bytes(p->begin(), p->end()), (Bytes{0x00, 0x00, 0x01, 0x2C}));
}

TEST(ServiceFrame, ThreeHundredByteBodyStartsWith0000012C) {
  // Pad a string until the XML body is exactly 300 bytes long.
  Dict msg{{"Request", Value("GetValue")}, {"Pad", Value(std::string())}};
  auto base = encodePlistXML(Value(msg));
  ASSERT_TRUE(base.has_value());
  ASSERT_LT(base->size(), 300u);
  // Each added character adds one byte, so growing the pad by the shortfall brings the body to
  // exactly 300 bytes.
  msg["Pad"] = Value(std::string(300 - base->size(), 'x'));
  auto e = encodeServiceMessage(msg);
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->body.size(), 300u);
  EXPECT_EQ(Bytes(e->length.begin(), e->length.end()), (Bytes{0x00, 0x00, 0x01, 0x2C}));

  ScriptedConn conn({});
  ASSERT_TRUE(sendServiceMessage(conn, msg).has_value());
  // The prefix and the body go out in separate write calls.
  ASSERT_EQ(conn.writes.size(), 2u);
  EXPECT_EQ(conn.writes[0], (Bytes{0x00, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(toString(conn.writes[1]), e->body);
}

TEST(ServiceFrame, DeclaredLengthBeyondTheBoundFails) {
  struct Case {
    const char* name;
    Bytes prefix;
    std::string error;
  };
  // 0x01000001 is one past the bound 0x01000000 (16777216), and the largest 32-bit length is
  // rejected the same way. The connection holds only the prefix, so the error must come before any
  // body read.
  const Case cases[] = {
      {"one past",
       {0x01, 0x00, 0x00, 0x01},
       "service message length 16777217 exceeds the limit of 16777216 bytes"},
      {"largest",
       {0xFF, 0xFF, 0xFF, 0xFF},
       "service message length 4294967295 exceeds the limit of 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeServiceFrame(c.prefix);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), c.error);
    EXPECT_EQ(d.error().kind(), ErrorKind::tooLarge);
    ScriptedConn conn(c.prefix);
    auto r = recvServiceMessage(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A length equal to the bound is still accepted.
  auto atBound = decodeServiceLength(Bytes{0x01, 0x00, 0x00, 0x00});
  ASSERT_TRUE(atBound.has_value());
  EXPECT_EQ(*atBound, kServiceMaxBodyLength);
}

TEST(ServiceFrame, EveryPrefixNeedsMoreAndTheWholeDecodes) {
  Dict msg{{"Request", Value("QueryType")}, {"Type", Value("com.apple.mobile.lockdown")}};
  Bytes f = frame(msg);
  // Every proper prefix of a frame, down to zero bytes, decodes to neither an error nor a message.
  for (std::size_t n = 0; n < f.size(); ++n) {
    SCOPED_TRACE(n);
    auto d = decodeServiceFrame(std::span<const std::uint8_t>(f.data(), n));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_FALSE(d->has_value());
  }
  Bytes two = concat({f, frame(Dict{{"Status", Value("Complete")}})});
  auto d = decodeServiceFrame(two);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->message, msg);
  // consumed stops at the end of the first frame, so the rest of the buffer decodes next as its
  // own frame.
  EXPECT_EQ((*d)->consumed, f.size());
  auto second = decodeServiceFrame(std::span<const std::uint8_t>(two).subspan(f.size()));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(stringFromAny(Value((*second)->message).find("Status")), "Complete");
}

TEST(ServiceFrame, BinaryBodiesAreRead) {
  Dict msg{{"Value", Value(Dict{{"ProductVersion", Value("17.2")}})}};
  auto bin = encodePlistBinary(Value(msg));
  ASSERT_TRUE(bin.has_value());
  // A body under 256 bytes fits in the last prefix byte.
  auto n = static_cast<std::uint8_t>(bin->size());
  ASSERT_LT(bin->size(), 256u);
  Bytes f = concat({Bytes{0, 0, 0, n}, *bin});
  // Single-byte reads force the receiver to loop over short reads, and the binary body must be
  // recognised as such.
  ScriptedConn conn(f, 1);
  auto r = recvServiceMessage(conn);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, msg);
}

TEST(ServiceFrame, ReceiveErrors) {
  Bytes good = frame(Dict{{"Request", Value("GetValue")}});
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
  };
  // An end before any prefix byte, or right after a whole prefix, is EOF; an end partway through
  // the prefix or the body is unexpected EOF.
  const Case cases[] = {
      {"nothing", {}, "EOF"},
      {"half a prefix", {0, 0}, "unexpected EOF"},
      {"prefix only", Bytes(good.begin(), good.begin() + 4), "EOF"},
      {"half a body", Bytes(good.begin(), good.begin() + 20), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn(c.input);
    auto r = recvServiceMessage(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A default client has no connection, and recv reports closed.
  plistServiceClient empty;
  auto r = empty.recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::closed);
}

}  // namespace
}  // namespace corvane
