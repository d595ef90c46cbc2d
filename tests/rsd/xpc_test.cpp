/*
 * Tests the XPC wire codec. Each message is a fixed header (magic, flags, body length, message
 * ID), then optionally an object header and one root object, whose values are 4-byte tags followed
 * by little-endian, 4-byte-padded payloads. xpcEncode and xpcEncodeValue are checked against exact
 * hex. xpcDecode reads from a ByteReader and must fail on short or malformed input, while
 * xpcDecodeBytes works on a buffer and reports no message when it needs more bytes. The last test
 * reads messages from an HTTP/2 data stream whose frames split them arbitrarily.
 */
#include "rsd/xpc.hpp"

#include <gtest/gtest.h>

#include "gdb/pair_conn.hpp"
#include "rsd/xpc_stream.hpp"

namespace corvane::rsd {
namespace {

using testing::hexOf;

std::string hex(const Bytes& b) { return hexOf(std::string(b.begin(), b.end())); }

// Spaces are ignored. A final unpaired digit is dropped, because the loop needs two characters per
// byte.
Bytes unhex(std::string_view h) {
  Bytes out;
  std::string clean;
  for (char c : h)
    if (c != ' ') clean += c;
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2)
    out.push_back(std::stoi(clean.substr(i, 2), nullptr, 16));
  return out;
}

// "le32" of a number as hex text, for building bodies by hand.
std::string le32(std::uint32_t v) {
  Bytes b;
  // Lowest byte first, so le32(5) gives "05000000".
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return hex(b);
}
std::string le64(std::uint64_t v) {
  // Low 32 bits first, then high, which matches a little-endian 64-bit field.
  return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
}

// A whole message around a hand-built root object (hex).
Bytes message(std::uint32_t flags, const std::string& objectHex, std::uint64_t id = 0) {
  // The body length is 8 + the object size, because it covers the 8-byte fixed object header
  // written before the object.
  auto obj = unhex(objectHex);
  return unhex("920bb029" + le32(flags) + le64(8 + obj.size()) + le64(id) + "42371342" + "05000000" +
               objectHex);
}

// A byte reader that hands out one byte per read.
class OneByteReader final : public ByteReader {
 public:
  explicit OneByteReader(std::span<const std::uint8_t> d) : inner_(d) {}
  // Caps every read at one byte, so the decoder has to assemble each field over many reads; a
  // zero-size buffer still reads zero bytes.
  Result<std::size_t> read(std::span<std::uint8_t> dst) override {
    return inner_.read(dst.first(std::min<std::size_t>(1, dst.size())));
  }

 private:
  SpanReader inner_;
};

// An empty dictionary gives 44 bytes: a 24-byte header, an 8-byte object header, and 12 bytes for
// the dictionary (tag, length, count). So the body length field is 20 (0x14). With no body the
// message is just the 24-byte header with length 0. Flags and message ID are written
// little-endian, so 0x400001 appears as "01004000" and ID 7 as "07" followed by zeros.
TEST(XpcEncode, ReproducesTheHandshakeMessages) {
  Dict empty;
  auto withBody = xpcEncode(0x1, &empty, 0);
  ASSERT_TRUE(withBody);
  EXPECT_EQ(withBody->size(), 44u);
  EXPECT_EQ(hex(*withBody),
            "920bb029"
            "01000000"
            "1400000000000000"
            "0000000000000000"
            "42371342"
            "05000000"
            "00f00000"
            "04000000"
            "00000000");
  auto noBody = xpcEncode(0x1, nullptr, 0);
  ASSERT_TRUE(noBody);
  EXPECT_EQ(hex(*noBody),
            "920bb029"
            "01000000"
            "0000000000000000"
            "0000000000000000");
  auto step2 = xpcEncode(0x201, nullptr, 0);
  EXPECT_EQ(hex(*step2),
            "920bb029"
            "01020000" +
                std::string(32, '0'));
  auto step3 = xpcEncode(0x400001, nullptr, 7);
  EXPECT_EQ(hex(*step3),
            "920bb029"
            "01004000"
            "0000000000000000"
            "0700000000000000");
}

// Strings store their length plus one for the NUL and are zero-padded to 4 bytes: "ab" has length
// 3 in 4 bytes, "abc" has length 4 in 4, and "" has length 1. Data stores its raw length and pads
// to 4, so 5 bytes take 8. A container's length covers its count word and its elements. In the
// dictionary that is 4 + 4 ("abc" and NUL) + 4 + 8 ("abcd", NUL and padding) + 4 = 24.
TEST(XpcEncode, ObjectsTable) {
  struct Case {
    const char* name;
    Value v;
    const char* hex;
  } cases[] = {
      {"null", Value(), "00100000"},
      {"true", Value(true),
       "00200000"
       "01000000"},
      {"false", Value(false),
       "00200000"
       "00000000"},
      {"int64 -2", Value(std::int64_t{-2}),
       "00300000"
       "feffffffffffffff"},
      {"plain int", Value(5),
       "00300000"
       "0500000000000000"},
      {"uint64", Value(std::uint64_t{0x8000000000000001ull}),
       "00400000"
       "0100000000000080"},
      {"string of 2", Value("ab"),
       "00900000"
       "03000000"
       "61620000"},
      {"string of 3", Value("abc"),
       "00900000"
       "04000000"
       "61626300"},
      {"empty string", Value(""),
       "00900000"
       "01000000"
       "00000000"},
      {"data of 5", Value(Bytes{1, 2, 3, 4, 5}),
       "00800000"
       "05000000"
       "0102030405000000"},
      {"data of 4", Value(Bytes{1, 2, 3, 4}),
       "00800000"
       "04000000"
       "01020304"},
      {"empty data", Value(Bytes{}),
       "00800000"
       "00000000"},
      {"array", Value(Array{Value(true), Value()}),
       "00e00000"
       "10000000"
       "02000000"
       "00200000"
       "01000000"
       "00100000"},
      {"dict with keys of 3 and 4 bytes", Value(Dict{{"abc", Value()}, {"abcd", Value()}}),
       "00f00000"
       "18000000"
       "02000000"
       "61626300"
       "00100000"
       "6162636400000000"
       "00100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes w;
    ASSERT_TRUE(xpcEncodeValue(w, c.v));
    EXPECT_EQ(hex(w), c.hex);
  }
}

// Floating-point and date values, and keys holding a NUL byte, are refused with invalidArgument. A
// nested value is caught too, as the second case shows.
TEST(XpcEncode, RejectsWhatItCannotWrite) {
  struct Case {
    const char* name;
    Dict body;
    const char* want;
  } cases[] = {
      {"real", Dict{{"x", Value(1.5)}}, "xpcEncode: cannot encode a value of type float64"},
      {"real in a list", Dict{{"x", Value(Array{Value(Date{})})}},
       "xpcEncode: cannot encode a value of type time.Time"},
      {"key with NUL", Dict{{std::string("a\0b", 3), Value()}}, "xpcEncode: dictionary key holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = xpcEncode(1, &c.body, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalidArgument);
  }
}

// Every value kind, including the largest uint64 and nested containers, must survive the round
// trip with flags and message ID intact. This holds whether the reader returns everything at once
// or one byte at a time. The buffer decoder must report the whole encoding as consumed.
TEST(XpcDecode, RoundTripsEveryKindWhateverTheReadSize) {
  Dict body{{"MessageType", Value("Handshake")},
            {"n", Value(std::int64_t{-9})},
            {"u", Value(std::uint64_t{18446744073709551615ull})},
            {"b", Value(false)},
            {"nil", Value()},
            {"d", Value(Bytes{9, 8, 7})},
            {"list", Value(Array{Value("x"), Value(Dict{{"k", Value(true)}}), Value(Array{})})},
            {"Services", Value(Dict{{"com.apple.x", Value(Dict{{"Port", Value("58783")}})}})}};
  auto enc = xpcEncode(0x10101, &body, 0x1122334455667788ull);
  ASSERT_TRUE(enc);
  SpanReader whole(*enc);
  OneByteReader bytewise(*enc);
  for (ByteReader* r : {static_cast<ByteReader*>(&whole), static_cast<ByteReader*>(&bytewise)}) {
    auto m = xpcDecode(*r);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->flags, 0x10101u);
    EXPECT_EQ(m->messageID, 0x1122334455667788ull);
    ASSERT_TRUE(m->body.has_value());
    EXPECT_EQ(*m->body, body);
  }
  auto d = xpcDecodeBytes(*enc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->consumed, enc->size());
  EXPECT_EQ(d->message->body, body);
}

// A missing body and an empty dictionary must decode differently: 24 bytes and no body, against 44
// bytes and an empty body.
TEST(XpcDecode, NoBodyAndEmptyBodyDiffer) {
  Dict empty;
  auto a = xpcDecodeBytes(*xpcEncode(1, nullptr, 0));
  auto b = xpcDecodeBytes(*xpcEncode(1, &empty, 0));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->message->body.has_value());
  EXPECT_EQ(a->consumed, 24u);
  ASSERT_TRUE(b->message->body.has_value());
  EXPECT_TRUE(b->message->body->empty());
  EXPECT_EQ(b->consumed, 44u);
}

// The decoder accepts more than the encoder writes: extra NUL padding, unknown tags (skipped by 8
// bytes), repeated keys (the last one wins), any non-zero boolean byte, and bytes after the root.
// A root that is not a dictionary yields no body. Several cases declare a dictionary length of 0,
// and decoding still succeeds.
TEST(XpcDecode, ReceivedFormsTable) {
  struct Case {
    const char* name;
    std::string objectHex;
    std::optional<Dict> body;
  } cases[] = {
      {"string with several trailing NULs",
       "00f00000"
       "14000000"
       "01000000"
       "73000000"
       "00900000"
       "06000000"
       "61620000"
       "00000000",
       Dict{{"s", Value("ab")}}},
      {"unknown tag skips 8 bytes and decoding continues",
       "00f00000"
       "00000000"
       "02000000"
       "61000000"
       "00700000"
       "ffffffffffffffff"
       "62000000"
       "00300000"
       "0700000000000000",
       Dict{{"a", Value()}, {"b", Value(std::int64_t{7})}}},
      {"repeated key keeps the last value",
       "00f00000"
       "00000000"
       "02000000"
       "6b000000"
       "00200000"
       "01000000"
       "6b000000"
       "00200000"
       "00000000",
       Dict{{"k", Value(false)}}},
      {"any non-zero boolean byte is true",
       "00f00000"
       "00000000"
       "01000000"
       "74000000"
       "00200000"
       "7f000000",
       Dict{{"t", Value(true)}}},
      {"root list gives no body",
       "00e00000"
       "08000000"
       "01000000"
       "00100000",
       std::nullopt},
      {"root string gives no body",
       "00900000"
       "02000000"
       "78000000",
       std::nullopt},
      {"bytes after the root are ignored",
       "00f00000"
       "04000000"
       "00000000"
       "deadbeef",
       Dict{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = message(0x1, c.objectHex);
    SpanReader r(msg);
    auto m = xpcDecode(r);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->body, c.body);
  }
}

// Each length and count is checked against the bytes that remain before anything is read or
// reserved. So a body length of 2^64-1 is refused when only the 24-byte header is present, and a
// string length of 4294967295 is refused with 4 bytes left. Too-long lengths give tooLarge, other
// inconsistencies give protocol, and truncation gives unexpectedEndOfInput.
TEST(XpcDecode, RefusesMalformedInputBeforeReserving) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {"bad magic", unhex("efbeadde" + std::string(40, '0')), "xpcDecode: bad magic 0xdeadbeef",
       ErrorKind::protocol},
      {"small bad magic", unhex("01000000" + std::string(40, '0')), "xpcDecode: bad magic 0x1",
       ErrorKind::protocol},
      {"body length 1",
       unhex("920bb029"
             "01000000" +
             le64(1) + le64(0) + "00"),
       "xpcDecode: body length 1 leaves no room for the object header", ErrorKind::protocol},
      {"body length 7",
       unhex("920bb029"
             "01000000" +
             le64(7) + le64(0) + "00000000000000"),
       "xpcDecode: body length 7 leaves no room for the object header", ErrorKind::protocol},
      {"body beyond the bound",
       unhex("920bb029"
             "01000000" +
             le64(kXpcMaxBody + 1) + le64(0)),
       "xpcDecode: body length 16777217 exceeds 16777216", ErrorKind::tooLarge},
      {"huge body length",
       unhex("920bb029"
             "01000000"
             "ffffffffffffffff" +
             le64(0)),
       "xpcDecode: body length 18446744073709551615 exceeds 16777216", ErrorKind::tooLarge},
      {"bad object magic",
       unhex("920bb029"
             "01000000" +
             le64(12) + le64(0) +
             "11111111"
             "05000000"
             "00100000"),
       "xpcDecode: bad object magic 0x11111111", ErrorKind::protocol},
      {"string longer than the body",
       message(1,
               "00900000"
               "ffffffff"
               "61000000"),
       "xpcDecode: decode body: xpc: string length 4294967295 exceeds the 4 bytes left", ErrorKind::protocol},
      {"data longer than the body",
       message(1,
               "00800000"
               "09000000"
               "0102030405060708"),
       "xpcDecode: decode body: xpc: data length 9 exceeds the 8 bytes left", ErrorKind::protocol},
      {"data padding missing",
       message(1,
               "00800000"
               "01000000"
               "01"),
       "xpcDecode: decode body: xpc: data padding needs 3 bytes, 0 left", ErrorKind::unexpectedEndOfInput},
      {"array count beyond the body",
       message(1,
               "00e00000"
               "00000000"
               "ffffffff"
               "00100000"),
       "xpcDecode: decode body: xpc: array count 4294967295 exceeds the 4 bytes left", ErrorKind::protocol},
      {"dictionary count beyond the body",
       message(1,
               "00f00000"
               "00000000"
               "02000000"
               "61000000"
               "00100000"),
       "xpcDecode: decode body: xpc: dictionary count 2 exceeds the 8 bytes left", ErrorKind::protocol},
      {"key without NUL",
       message(1,
               "00f00000"
               "00000000"
               "01000000"
               "61616161"
               "61616161"),
       "xpcDecode: decode body: xpc: dictionary key needs 1 bytes, 0 left", ErrorKind::unexpectedEndOfInput},
      {"value missing",
       message(1,
               "00f00000"
               "00000000"
               "01000000"
               "6162636465666700"),
       "xpcDecode: decode body: xpc: object tag needs 4 bytes, 0 left", ErrorKind::unexpectedEndOfInput},
      {"unknown tag short",
       message(1,
               "00550000"
               "01020304"),
       "xpcDecode: decode body: xpc: unknown object needs 8 bytes, 4 left", ErrorKind::unexpectedEndOfInput},
      {"integer cut",
       message(1,
               "00300000"
               "0102"),
       "xpcDecode: decode body: xpc: int64 needs 8 bytes, 2 left", ErrorKind::unexpectedEndOfInput},
      {"empty object", message(1, ""), "xpcDecode: decode body: xpc: object tag needs 4 bytes, 0 left",
       ErrorKind::unexpectedEndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpanReader r(c.wire);
    auto m = xpcDecode(r);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.want);
    EXPECT_TRUE(m.error().is(c.kind));
    auto b = xpcDecodeBytes(c.wire);
    // For these errors the buffer decoder must fail with the same message as the reader decoder,
    // not report that it needs more input.
    if (c.want.find("decode body") != std::string::npos || c.want.find("magic") != std::string::npos ||
        c.want.find("body length") != std::string::npos) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.want);
    }
  }
}

TEST(XpcDecode, NestingIsBounded) {
  // Wraps a null in |depth| one-element lists. Each list's length is 4 for the count word plus its
  // child's size, so one level gives length 8.
  auto nested = [](int depth) {
    std::string inner = "00100000";
    for (int i = 0; i < depth; ++i) inner = "00e00000" + le32(4 + inner.size() / 2) + "01000000" + inner;
    return message(1, inner);
  };
  // kXpcMaxDepth levels decode, and one more fails with the depth error.
  auto ok = xpcDecodeBytes(nested(kXpcMaxDepth));
  ASSERT_TRUE(ok) << ok.error().message();
  auto deep = xpcDecodeBytes(nested(kXpcMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "xpcDecode: decode body: xpc: objects nested deeper than 64");
}

// Tries every prefix of a valid message. The buffer decoder must ask for more input each time. The
// reader decoder must name the part being read and report a plain EOF when the cut falls exactly
// on a part boundary (0, 4, 24, 32), or an unexpected EOF inside a part.
TEST(XpcDecode, ShortInputIsNeedMoreForBytesAndAnErrorForReaders) {
  Dict body{{"MessageType", Value("Handshake")}};
  auto enc = *xpcEncode(1, &body, 0);
  for (std::size_t cut = 0; cut < enc.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::span<const std::uint8_t> part(enc.data(), cut);
    auto b = xpcDecodeBytes(part);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_FALSE(b->message.has_value());
    SpanReader r(part);
    auto m = xpcDecode(r);
    ASSERT_FALSE(m);
    std::string want = cut == 0    ? "xpcDecode: read magic: EOF"
                       : cut < 4   ? "xpcDecode: read magic: unexpected EOF"
                       : cut == 4  ? "xpcDecode: read header: EOF"
                       : cut < 24  ? "xpcDecode: read header: unexpected EOF"
                       : cut == 24 ? "xpcDecode: read object header: EOF"
                       : cut < 32  ? "xpcDecode: read object header: unexpected EOF"
                       : cut == 32 ? "xpcDecode: read body: EOF"
                                   : "xpcDecode: read body: unexpected EOF";
    EXPECT_EQ(m.error().message(), want);
  }
}

TEST(XpcReadFromStream, MessagesSplitAndSharedAcrossFrames) {
  // All frames, the GOAWAY included, are written before any read, so the reads find them already
  // waiting.
  auto [client, peer] = testing::makeConnPair();
  ASSERT_TRUE(peer->write(*h2EncodeFrame(kH2Settings, kH2FlagAck, 0, {})));
  auto h = newH2Connection(*client);
  ASSERT_TRUE(h);
  Dict one{{"MessageType", Value("Handshake")}}, two{{"x", Value(std::uint64_t{3})}};
  auto a = *xpcEncode(1, &one, 1);
  auto b = *xpcEncode(1, &two, 2);
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  // The first message is cut over three frames; the third also carries the second's start.
  std::size_t cuts[] = {0, 10, 30, a.size() + 5, all.size()};
  for (int i = 0; i < 4; ++i) {
    auto f = *h2EncodeFrame(kH2Data, 0, 3,
                            std::span<const std::uint8_t>(all.data() + cuts[i], cuts[i + 1] - cuts[i]));
    ASSERT_TRUE(peer->write(f));
  }
  ASSERT_TRUE(peer->write(*h2EncodeFrame(kH2Goaway, 0, 0, Bytes(8, 0))));
  auto m1 = xpcReadFromStream(*h, 3);
  ASSERT_TRUE(m1) << m1.error().message();
  EXPECT_EQ(m1->messageID, 1u);
  EXPECT_EQ(m1->body, one);
  auto m2 = xpcReadFromStream(*h, 3);
  ASSERT_TRUE(m2) << m2.error().message();
  EXPECT_EQ(m2->body, two);
  // Once both messages are read, the GOAWAY ends the stream, and that shows up as the error for
  // reading the next magic.
  auto m3 = xpcReadFromStream(*h, 3);
  ASSERT_FALSE(m3);
  EXPECT_EQ(m3.error().message(), "xpcDecode: read magic: received GOAWAY");
}

}  // namespace
}  // namespace corvane::rsd
