/*
 * Tests the property-list codec. decodePlist reads binary or XML input into a Value,
 * decodePlistDict also requires a dictionary at the top, and encodePlistBinary and encodePlistXML
 * write a Value back out; the base64 and RFC 3339 date helpers are checked on their own. Binary
 * inputs come from hex vectors or from Layout, which assembles the magic, objects, offset table
 * and trailer and lets single trailer fields be overridden to make malformed lists. Failure tests
 * pin the exact message and ErrorKind, and limits such as kPlistMaxDepth and reference expansion
 * are probed at and just past their boundary. Interop with Python's plistlib runs only when a
 * python3 with that module is found; otherwise the test is skipped.
 */
#include "core/plist.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane {
namespace {

// Converts each pair of hex digits into one byte. A trailing odd digit is dropped, and std::stoul
// throws on a non-hex pair, so callers pass only well-formed literals.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Reference for 2024-01-02T03:04:05Z.
constexpr double kJan2024 = 725857445.0;

// ------------------------------------------------------------ binary reader

struct BinaryVector {
  const char* name;
  const char* hex;  // written by Python's plistlib
  // The Value that decoding the hex must produce, compared with Value equality.
  Value expected;
};

// Every vector must decode to its expected Value, and then the writer's own encoding of that Value
// must decode back to it. Only values are compared, never bytes, so the writer may lay out objects
// differently from plistlib.
TEST(BinaryPlist, ReadsListsWrittenByPlistlib) {
  const BinaryVector vectors[] = {
      {"simple dict",
       "62706c6973743030d1010251415178080b0d000000000000010100000000000000030000000000000000000000000000000f",
       Value(Dict{{"A", "x"}})},
      {"integers of every width; non-negative as uint64, negative as int64",
       "62706c6973743030ad0102030405060708090a0b0c0d1000100110ff11010011ffff120001000012ffffffff1300000001000"
       "00000"
       "137fffffffffffffff1400000000000000008000000000000000140000000000000000ffffffffffffffff13fffffffffffff"
       "fff13"
       "80000000000000000816181a1c1f22272c353e4f60690000000000000101000000000000000e0000000000000000000000000"
       "00000"
       "72",
       Value(Array{Value(0u), Value(1u), Value(255u), Value(256u), Value(65535u), Value(65536u),
                   Value(4294967295u), Value(4294967296ull), Value(9223372036854775807ull),
                   Value(9223372036854775808ull), Value(18446744073709551615ull), Value(-1),
                   Value(INT64_MIN)})},
      {"reals",
       "62706c6973743030a3010203233fe000000000000023bff4000000000000237e37e43c8800759c080c151e000000000000010"
       "100000"
       "0000000000400000000000000000000000000000027",
       Value(Array{Value(0.5), Value(-1.25), Value(1e300)})},
      {"booleans, data, date",
       "62706c6973743030a4010203040908430001ff3341c5a1da52800000080d0e0f1300000000000001010000000000000005000"
       "0000000"
       "000000000000000000001c",
       Value(Array{Value(true), Value(false), Value(Bytes{0, 1, 255}), Value(Date{kJan2024})})},
      {"UTF-16 strings",
       "62706c6973743030a40102030465006800e9006c006c006f6265e5672c62d83dde0055706c61696e080d181d2200000000000"
       "0010100"
       "0000000000000500000000000000000000000000000028",
       Value(Array{Value("h\u00e9llo"), Value("\u65e5\u672c"), Value("\U0001F600"), Value("plain")})},
      {"UIDs",
       "62706c6973743030a20102800781012c080b0d000000000000010100000000000000030000000000000000000000000000001"
       "0",
       Value(Array{Value(Uid{7}), Value(Uid{300})})},
      {"shared key and value objects",
       "62706c6973743030d101025461707073a20308d2040506075f1012434642756e646c654964656e746966696572544e616d655"
       "1615178"
       "d2040509075162080b1013182d3234363b0000000000000101000000000000000a0000000000000000000000000000003d",
       Value(Dict{{"apps", Value(Array{Value(Dict{{"CFBundleIdentifier", "a"}, {"Name", "x"}}),
                                       Value(Dict{{"CFBundleIdentifier", "b"}, {"Name", "x"}})})}})},
      {"count of 15 or more in a following integer",
       "62706c6973743030af10140102030405060708090a0b0c0d0e0f1011121314100010011002100310041005100610071008100"
       "9100a"
       "100b100c100d100e100f1010101110121013081f21232527292b2d2f31333537393b3d3f41434500000000000001010000000"
       "0000000"
       "1500000000000000000000000000000047",
       [] {
         Array a;
         // Twenty elements, a count of at least 15, so the array's count has to follow the marker
         // as a separate integer.
         for (unsigned i = 0; i < 20; ++i) a.push_back(Value(i));
         return Value(a);
       }()},
      {"empty containers and string",
       "62706c6973743030d3010203040506516151645173a0d050080f1113151617000000000000010100000000000000070000000"
       "00000000"
       "00000000000000018",
       Value(Dict{{"a", Value(Array{})}, {"d", Value(Dict{})}, {"s", ""}})},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    Bytes data = fromHex(v.hex);
    auto got = decodePlist(data);
    // The streamed message is evaluated only when the assertion fails, so got.error() is read only
    // when got holds an error.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, v.expected) << formatValueFull(*got);
    // Our writer's form of the same value reads back equal.
    auto again = encodePlistBinary(v.expected);
    ASSERT_TRUE(again);
    auto back = decodePlist(*again);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v.expected);
  }
}

// Lays out a binary list from raw objects: magic, the objects in order, the
// offset table and the trailer.
struct Layout {
  // Raw object bytes, written in order right after the eight-byte magic. Their index is their
  // object number.
  std::vector<Bytes> objects;
  // Goes only into the trailer. Objects that hold references must already write them at this
  // width, for example through ref().
  unsigned refSize = 1;
  std::uint64_t top = 0;
  // When set, replaces the true object count in the trailer, so that lists whose trailer disagrees
  // with their contents can be built.
  std::optional<std::uint64_t> countOverride;
  // When set, replaces the true offset-table position in the trailer.
  std::optional<std::uint64_t> tableOverride;
  unsigned offsetSize = 0;  // 0: fits the offsets

  // Defaults give an empty list with one-byte references whose top object is object 0.
  Layout(std::vector<Bytes> objs = {}, unsigned ref = 1, std::uint64_t topObject = 0)
      : objects(std::move(objs)), refSize(ref), top(topObject) {}

  // Offsets count from the start of the output, magic included. One two-byte object therefore sits
  // at offset 8, and its offset table starts at byte 10.
  Bytes build() const {
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const Bytes& o : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    std::uint64_t table = out.size();
    // With offsetSize left at 0, the width is the smallest of 1, 2 or 4 bytes that holds every
    // offset. The 10 bytes of a one-object list give 1.
    unsigned osize = offsetSize ? offsetSize : (out.size() < 256 ? 1 : out.size() < 65536 ? 2 : 4);
    for (auto off : offsets) {
      // Writes each offset big-endian, most significant byte first. Bytes at position 8 and above
      // are written as zero, which keeps the shift below 64 bits when offsetSize is forced to 9.
      for (unsigned i = osize; i-- > 0;)
        out.push_back(i >= 8 ? 0 : static_cast<std::uint8_t>(off >> (8 * i)));
    }
    // The 32-byte trailer is six zero bytes, the offset width and the reference width, then three
    // big-endian 64-bit fields: the object count, the top object and the offset-table position.
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(osize));
    out.push_back(static_cast<std::uint8_t>(refSize));
    auto be64 = [&](std::uint64_t v) {
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    be64(countOverride.value_or(objects.size()));
    be64(top);
    be64(tableOverride.value_or(table));
    return out;
  }
};

// Writes r big-endian in exactly size bytes; for example, ref(300, 2) gives 0x01 0x2c.
Bytes ref(std::uint64_t r, unsigned size) {
  Bytes b;
  for (unsigned i = size; i-- > 0;) b.push_back(static_cast<std::uint8_t>(r >> (8 * i)));
  return b;
}

// Concatenates the parts in order, so an object can be spelled from a marker and separately built
// fields.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BinaryPlist, ReadsHandMadeObjects) {
  struct Case {
    const char* name;
    std::vector<Bytes> objects;
    Value expected;
  };
  const Case cases[] = {
      {"32-bit real stays 32-bit", {{0x22, 0x3f, 0xc0, 0x00, 0x00}}, Value(1.5f)},
      {"negative in 16 bytes, sign-extended",
       {cat({{0x14}, Bytes(8, 0xff), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}})},
       Value(-2)},
      {"set reads as array", {{0xC2, 0x01, 0x01}, {0x10, 0x05}}, Value(Array{Value(5u), Value(5u)})},
      {"null", {{0x00}}, Value()},
      {"UID of 8 bytes", {{0x87, 1, 2, 3, 4, 5, 6, 7, 8}}, Value(Uid{0x0102030405060708})},
      {"unpaired surrogate becomes U+FFFD",
       {{0x62, 0xd8, 0x00, 0x00, 0x41}},
       Value("\xEF\xBF\xBD"
             "A")},
      {"later duplicate key wins",
       {{0xD2, 1, 1, 2, 3}, {0x51, 'k'}, {0x10, 1}, {0x10, 2}},
       Value(Dict{{"k", Value(2u)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a single top object at index 0, with one-byte references from Layout's
    // defaults.
    auto got = decodePlist(Layout{c.objects}.build());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected) << formatValueFull(*got);
  }
}

TEST(BinaryPlist, MalformedListsFailWithTheirReason) {
  struct Case {
    const char* name;
    Bytes data;
    std::string message;
    ErrorKind kind;
  };
  // Every binary failure message starts with this prefix, followed by the specific reason.
  const std::string p = "invalid binary property list: ";
  Layout huge{{{0xAF, 0x13, 0x0f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}};
  Layout hugeData{{{0x4F, 0x13, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}};
  Layout hugeDict{{{0xDF, 0x12, 0x10, 0x00, 0x00, 0x00}}};
  Layout manyObjects{{{0x10, 0x01}}};
  // 2^62 objects, which the 1-byte offset table of this list cannot hold.
  manyObjects.countOverride = 1ull << 62;
  Layout badTop{{{0x10, 0x01}}, 1, 5};
  Layout tableOutside{{{0x10, 0x01}}};
  // The list holds 8 magic bytes, 2 object bytes and 1 offset byte, so the 11 bytes before the
  // trailer do not reach position 1000.
  tableOutside.tableOverride = 1000;
  Layout badOffsetSize{{{0x10, 0x01}}};
  badOffsetSize.offsetSize = 9;
  Layout badRefSize{{{0x10, 0x01}}, 0};
  Layout noObjects{{{0x10, 0x01}}};
  noObjects.countOverride = 0;
  // With one two-byte object, the offset table starts at byte 10, so index 10 is its only entry.
  // Overwriting it with 40 points past the object area, which spans bytes 8 to 10.
  Bytes offsetIntoTrailer = Layout{{{0x10, 0x01}}}.build();
  offsetIntoTrailer[10] = 40;  // the one offset entry
  Bytes wrongVersion = Layout{{{0x10, 0x01}}}.build();
  // Byte 6 is the first version character after the six-byte signature, so the version reads as
  // "10".
  wrongVersion[6] = '1';
  const Case cases[] = {
      {"array count beyond the data", huge.build(),
       p + "object 0: count 1152921504606846975 exceeds the 0 bytes left", ErrorKind::tooLarge},
      {"data length beyond the data", hugeData.build(),
       p + "object 0: count 9223372036854775807 exceeds the 0 bytes left", ErrorKind::tooLarge},
      {"dictionary count beyond the data", hugeDict.build(),
       p + "object 0: count 268435456 exceeds the 0 bytes left", ErrorKind::tooLarge},
      {"object count beyond the offset table", manyObjects.build(),
       p + "4611686018427387904 objects do not fit an offset table of 1 bytes", ErrorKind::tooLarge},
      {"top object out of range", badTop.build(), p + "top object 5 of 1 objects", ErrorKind::protocol},
      {"offset table outside the data", tableOutside.build(),
       p + "offset table at 1000 lies outside the 11 bytes before the trailer", ErrorKind::protocol},
      {"offset size 9", badOffsetSize.build(), p + "offset size 9 is not 1 to 8", ErrorKind::protocol},
      {"reference size 0", badRefSize.build(), p + "reference size 0 is not 1 to 8", ErrorKind::protocol},
      {"no objects", noObjects.build(), p + "no objects", ErrorKind::protocol},
      {"object offset past the objects", offsetIntoTrailer,
       p + "object 0 at offset 40 lies outside the object area 8 to 10", ErrorKind::protocol},
      {"reference out of range", Layout{{{0xA1, 0x07}}}.build(), p + "object 0: reference 7 of 1 objects",
       ErrorKind::protocol},
      {"unknown marker", Layout{{{0x70}}}.build(), p + "object 0: unknown marker 0x70", ErrorKind::protocol},
      {"non-string key", Layout{{{0xD1, 1, 1}, {0x10, 1}}}.build(),
       p + "object 0: dictionary key (object 1) has type uint64, not string", ErrorKind::protocol},
      {"128-bit integer beyond 64 bits", Layout{{cat({{0x14}, Bytes(7, 0), {1}, Bytes(8, 0)})}}.build(),
       p + "object 0: 128-bit integer out of 64-bit range", ErrorKind::protocol},
      {"integer running into the offset table", Layout{{{0x13, 0, 0}}}.build(),
       p + "object 0: 8 bytes run past the object area", ErrorKind::protocol},
      {"other version", wrongVersion, p + "unsupported version \"10\"", ErrorKind::protocol},
      {"too short", fromHex("62706c697374303000"), p + "9 bytes are too few to hold a trailer",
       ErrorKind::protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodePlist(c.data);
    // formatValueFull(*got) is evaluated only if the assertion fails, which is exactly when got
    // holds a value.
    ASSERT_FALSE(got) << formatValueFull(*got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().kind(), c.kind);
  }
}

TEST(BinaryPlist, ContainerHoldingItselfFails) {
  // 0 = [0]
  auto direct = decodePlist(Layout{{{0xA1, 0x00}}}.build());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "invalid binary property list: object 0 contains itself");
  // 0 = {"k": [1]}: the cycle runs through a dictionary value and an array.
  auto indirect = decodePlist(Layout{{{0xD1, 1, 2}, {0x51, 'k'}, {0xA1, 0x00}}}.build());
  ASSERT_FALSE(indirect);
  EXPECT_EQ(indirect.error().message(), "invalid binary property list: object 0 contains itself");
  // The same object twice side by side is no cycle.
  auto shared = decodePlist(Layout{{{0xA2, 1, 1}, {0xA0}}}.build());
  ASSERT_TRUE(shared) << shared.error().message();
  // Both entries refer to object 1, and each decodes to its own empty array.
  EXPECT_EQ(*shared, Value(Array{Value(Array{}), Value(Array{})}));
}

// Objects 0..n-1, each an array holding the next; the last is empty.
Bytes nestedArrays(int n) {
  Layout l;
  l.refSize = 2;
  for (int i = 0; i < n - 1; ++i) l.objects.push_back(cat({{0xA1}, ref(i + 1, 2)}));
  l.objects.push_back({0xA0});
  return l.build();
}

TEST(BinaryPlist, NestingBeyondTheLimitFails) {
  // A chain of exactly kPlistMaxDepth arrays is accepted. One more array gives the 512-level depth
  // error.
  auto ok = decodePlist(nestedArrays(kPlistMaxDepth));
  ASSERT_TRUE(ok) << ok.error().message();
  auto deep = decodePlist(nestedArrays(kPlistMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid binary property list: nesting deeper than 512 levels");
}

TEST(BinaryPlist, SharedReferencesCannotExpandWithoutBound) {
  // Object i = [i+1, i+1]: 60 levels describe 2^60 leaves in about 200 bytes.
  Layout l;
  // Sixty-one objects fit one-byte references, and object i refers to object i + 1 twice.
  for (int i = 0; i < 60; ++i)
    l.objects.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  l.objects.push_back({0x10, 0x01});
  auto got = decodePlist(l.build());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "invalid binary property list: references expand beyond 33554432 bytes of values");
  EXPECT_EQ(got.error().kind(), ErrorKind::tooLarge);
}

// Every proper prefix of a valid encoding, from empty to one byte short, must fail with a
// non-empty message rather than succeed or crash.
TEST(BinaryPlist, EveryTruncationFailsCleanly) {
  Dict app{{"CFBundleIdentifier", "com.example.app"},
           {"Entitlements", Value(Dict{{"get-task-allow", true}})},
           {"UIDeviceFamily", Value(Array{Value(1u), Value(2u)})},
           {"Size", Value(123456789ull)},
           {"Icon", Value(Bytes(40, 7))}};
  auto full = encodePlistBinary(Value(app));
  ASSERT_TRUE(full);
  for (size_t n = 0; n < full->size(); ++n) {
    SCOPED_TRACE(n);
    // A non-owning view of the first n bytes, so no copy is made per length.
    std::span<const std::uint8_t> prefix(full->data(), n);
    auto got = decodePlist(prefix);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().message().empty());
    // An empty prefix is reported as no data at all. From six bytes on, the error must carry the
    // binary prefix, while lengths 1 to 5 only have to fail with some message.
    if (n == 0) {
      EXPECT_EQ(got.error().message(), "invalid property list: no data");
    } else if (n >= 6) {
      EXPECT_EQ(got.error().message().rfind("invalid binary property list: ", 0), 0u)
          << got.error().message();
    }
  }
}

// ------------------------------------------------------------ binary writer

TEST(BinaryPlist, WriterChoosesWidthsThatHoldTheValues) {
  // 300 strings need two-byte references and offsets.
  Array many;
  // fmt::format gives each string distinct text, so none of the 300 can share an object.
  for (int i = 0; i < 300; ++i) many.push_back(Value(fmt::format("item{}", i)));
  auto bytes = encodePlistBinary(Value(many));
  ASSERT_TRUE(bytes);
  // The trailer is the last 32 bytes, laid out as Layout::build writes it.
  const std::uint8_t* trailer = bytes->data() + bytes->size() - 32;
  EXPECT_EQ(trailer[6], 2);  // offset size
  EXPECT_EQ(trailer[7], 2);  // reference size
  // The array's count (300) follows its marker as a two-byte integer.
  EXPECT_EQ((*bytes)[8], 0xAF);
  EXPECT_EQ((*bytes)[9], 0x11);
  // The wider references and offsets must still read back to the same 300 strings.
  auto back = decodePlist(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(many));

  struct IntCase {
    Value v;
    Bytes object;
  };
  // Values above INT64_MAX, such as 1ull << 63, take the 16-byte form, and -1 takes the 8-byte
  // form. A 32-bit real is written as 32 bits, and non-ASCII text is written as UTF-16.
  const IntCase ints[] = {
      {Value(5), {0x10, 0x05}},
      {Value(300u), {0x11, 0x01, 0x2c}},
      {Value(-1), {0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {Value(1ull << 63), cat({{0x14}, Bytes(8, 0), {0x80}, Bytes(7, 0)})},
      {Value(1.5f), {0x22, 0x3f, 0xc0, 0x00, 0x00}},
      {Value(Uid{300}), {0x81, 0x01, 0x2c}},
      {Value("\u00e9"), {0x61, 0x00, 0xe9}},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(formatValueFull(c.v));
    auto b = encodePlistBinary(c.v);
    ASSERT_TRUE(b);
    // In a one-object list the top object starts right after the eight-byte magic, so its bytes
    // are compared from offset 8.
    EXPECT_EQ(Bytes(b->begin() + 8, b->begin() + 8 + static_cast<long>(c.object.size())), c.object);
  }
}

// A null anywhere in the tree is refused. Wrapping the empty array kPlistMaxDepth times gives
// kPlistMaxDepth + 1 levels, one beyond what the reader accepts in nestedArrays.
TEST(BinaryPlist, WriterRefusesNullAndDeepNesting) {
  auto null = encodePlistBinary(Value(Dict{{"a", Value()}}));
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), "cannot encode a null value in a binary property list");
  Value deep = Value(Array{});
  for (int i = 0; i < kPlistMaxDepth; ++i) deep = Value(Array{deep});
  auto tooDeep = encodePlistBinary(deep);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().message(), "cannot encode a property list nested deeper than 512 levels");
}

// ------------------------------------------------------------ XML writer

TEST(XMLPlist, WritesApplesCompactForm) {
  auto xml = encodePlistXML(Value(Dict{{"A", "x"}}));
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>A</key><string>x</string></dict></plist>");
}

// Sixty bytes of 0xff make twenty full three-byte groups of all-one bits, which gives 80 '/'
// characters with no padding and no line breaks. A date's fraction of 0.75 is dropped in XML, and
// non-finite reals are written as nan and -inf.
TEST(XMLPlist, WritesEachKindOfValue) {
  struct Case {
    const char* name;
    Value v;
    std::string body;  // between <plist version="1.0"> and </plist>
  };
  const Case cases[] = {
      {"keys in ascending byte order", Value(Dict{{"b", 1}, {"B", 2}, {"a", 3}}),
       "<dict><key>B</key><integer>2</integer><key>a</key><integer>3</integer><key>b</key><integer>1</"
       "integer></dict>"},
      {"markup and quotes escaped", Value("a<b>&\"c\" 'd'"),
       "<string>a&lt;b&gt;&amp;&#34;c&#34; &#39;d&#39;</string>"},
      {"tab, newline and carriage return as references", Value("1\t2\n3\r"),
       "<string>1&#x9;2&#xA;3&#xD;</string>"},
      {"non-XML characters and bad UTF-8 as U+FFFD",
       Value(std::string("a\x01"
                         "b\xff"
                         "c\u00e9",
                         7)),
       "<string>a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\u00e9</string>"},
      {"escaped key", Value(Dict{{"<k>", true}}), "<dict><key>&lt;k&gt;</key><true></true></dict>"},
      {"signed and unsigned integers", Value(Array{Value(-42), Value(18446744073709551615ull), Value(0)}),
       "<array><integer>-42</integer><integer>18446744073709551615</integer><integer>0</integer></array>"},
      {"reals",
       Value(Array{Value(0.5), Value(1e6), Value(2.0), Value(0.1f), Value(std::nan("")), Value(-HUGE_VAL)}),
       "<array><real>0.5</real><real>1e+06</real><real>2</real><real>0.1</real><real>nan</real>"
       "<real>-inf</real></array>"},
      {"booleans", Value(Array{Value(true), Value(false)}), "<array><true></true><false></false></array>"},
      {"data as padded Base64 on one line", Value(Bytes(60, 0xff)),
       "<data>" + std::string(80, '/') + "</data>"},
      {"empty data", Value(Bytes{}), "<data></data>"},
      {"date", Value(Date{kJan2024 + 0.75}), "<date>2024-01-02T03:04:05Z</date>"},
      {"UID", Value(Uid{7}), "<dict><key>CF$UID</key><integer>7</integer></dict>"},
      {"empty containers and string", Value(Array{Value(Array{}), Value(Dict{}), Value("")}),
       "<array><array></array><dict></dict><string></string></array>"},
  };
  // The fixed declaration and doctype each case's body is placed after. The output has no trailing
  // newline.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto xml = encodePlistXML(c.v);
    ASSERT_TRUE(xml) << xml.error().message();
    EXPECT_EQ(*xml, head + c.body + "</plist>");
  }
}

// Every refusal from the XML writer uses ErrorKind::invalidArgument. The depth case is built like
// the binary writer's, one level beyond kPlistMaxDepth.
TEST(XMLPlist, WriterRefusesWhatItCannotWrite) {
  struct Case {
    const char* name;
    Value v;
    std::string message;
  };
  Value deep = Value(Array{});
  for (int i = 0; i < kPlistMaxDepth; ++i) deep = Value(Array{deep});
  const Case cases[] = {
      {"null", Value(), "cannot encode a null value in an XML property list"},
      {"null inside", Value(Array{Value(1), Value()}), "cannot encode a null value in an XML property list"},
      {"date beyond year 9999", Value(Date{1e12}),
       "cannot encode a date outside the years 0 to 9999 in an XML property list"},
      {"nesting", deep, "cannot encode a property list nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto xml = encodePlistXML(c.v);
    ASSERT_FALSE(xml);
    EXPECT_EQ(xml.error().message(), c.message);
    EXPECT_EQ(xml.error().kind(), ErrorKind::invalidArgument);
  }
}

// ------------------------------------------------------------ XML reader

TEST(XMLPlist, ReadsIndentedListFromPlistlib) {
  // Indentation between elements is ignored, whitespace around <data> content is skipped,
  // self-closing tags stand for empty values, and non-negative integers come back as unsigned.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>D</key>
	<data>
	aGVsbG8gd29ybGQhIQ==
	</data>
	<key>E</key>
	<dict/>
	<key>F</key>
	<false/>
	<key>L</key>
	<array>
		<integer>1</integer>
		<string>two</string>
	</array>
	<key>N</key>
	<integer>-5</integer>
	<key>Name</key>
	<string>a&lt;b &amp; 'c'</string>
	<key>R</key>
	<real>2.5</real>
	<key>T</key>
	<true/>
	<key>U</key>
	<integer>18446744073709551615</integer>
	<key>When</key>
	<date>2024-01-02T03:04:05Z</date>
</dict>
</plist>
)";
  auto got = decodePlistDict(xml);
  ASSERT_TRUE(got) << got.error().message();
  Dict want{{"D", Value(Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'})},
            {"E", Value(Dict{})},
            {"F", false},
            {"L", Value(Array{Value(1u), Value("two")})},
            {"N", Value(-5)},
            {"Name", "a<b & 'c'"},
            {"R", 2.5},
            {"T", true},
            {"U", Value(18446744073709551615ull)},
            {"When", Value(Date{kJan2024})}};
  // Both dictionaries are wrapped in Value so that Value equality and formatValueFull can be used
  // on them.
  EXPECT_EQ(Value(*got), Value(want)) << formatValueFull(Value(*got));
}

TEST(XMLPlist, ReadsScalarForms) {
  struct Case {
    const char* xml;
    Value expected;
  };
  // Integers accept hexadecimal with an optional sign and surrounding blanks, and -0 reads as
  // unsigned 0. A date with a +01:00 offset is converted to UTC. Only a CF$UID whose value is an
  // integer becomes a Uid. A later duplicate key wins. A document declared ISO-8859-1 is converted
  // to UTF-8.
  const Case cases[] = {
      {"<plist><integer>0x1F</integer></plist>", Value(31u)},
      {"<plist><integer>-0x10</integer></plist>", Value(-16)},
      {"<plist><integer> 42 </integer></plist>", Value(42u)},
      {"<plist><integer>-0</integer></plist>", Value(0u)},
      {"<plist><integer>-9223372036854775808</integer></plist>", Value(INT64_MIN)},
      {"<plist><real>1e3</real></plist>", Value(1000.0)},
      {"<plist><real>-2</real></plist>", Value(-2.0)},
      {"<plist><real>+infinity</real></plist>", Value(HUGE_VAL)},
      {"<plist><string></string></plist>", Value("")},
      {"<plist><string/></plist>", Value("")},
      {"<plist><string><![CDATA[<raw>&]]></string></plist>", Value("<raw>&")},
      {"<plist><string>&#34;&#x41;&apos;</string></plist>", Value("\"A'")},
      {"<plist><string>  spaced\n</string></plist>", Value("  spaced\n")},
      {"<plist><data>Zm9v\n YmFy</data></plist>", Value(Bytes{'f', 'o', 'o', 'b', 'a', 'r'})},
      {"<plist><date>2001-01-01T01:00:00+01:00</date></plist>", Value(Date{0})},
      {"<plist><date>2001-01-01T00:00:00.5Z</date></plist>", Value(Date{0.5})},
      {"<string>bare root</string>", Value("bare root")},
      {"<plist><dict><key>CF$UID</key><integer>9</integer></dict></plist>", Value(Uid{9})},
      {"<plist><dict><key>CF$UID</key><string>9</string></dict></plist>", Value(Dict{{"CF$UID", "9"}})},
      {"<plist><dict><key>k</key><integer>1</integer><key>k</key><integer>2</integer></dict></plist>",
       Value(Dict{{"k", Value(2u)}})},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>\xe9</string></plist>",
       Value("\u00e9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    auto got = decodePlist(std::string_view(c.xml));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected) << formatValueFull(*got);
  }
}

TEST(XMLPlist, MalformedDocumentsFailWithTheirReason) {
  struct Case {
    std::string xml;
    std::string message;
  };
  const std::string p = "invalid XML property list: ";
  // Opens kPlistMaxDepth + 1 arrays and never closes them. The depth error is therefore expected
  // before any end-of-input error.
  std::string deep = "<plist>";
  for (int i = 0; i <= kPlistMaxDepth; ++i) deep += "<array>";
  // Every entity declaration is refused by name, whether internal, external or a parameter entity,
  // before anything is fetched or expanded. All failures here are ErrorKind::protocol.
  const Case cases[] = {
      {"<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><string>&x;</string></plist>",
       p + "entity declaration \"x\" refused"},
      {"<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><string>&x;</string></plist>",
       p + "entity declaration \"x\" refused"},
      {"<!DOCTYPE plist [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x\"> %p;]><plist/>",
       p + "entity declaration \"p\" refused"},
      {"<plist><string>&undefined;</string></plist>", p + "line 1, column 15: undefined entity"},
      {"<plist><string>x</plist>", p + "line 1, column 18: mismatched tag"},
      {"<plist><foo/></plist>", p + "unknown element <foo>"},
      {"<plist><key>k</key></plist>", p + "<key> outside a <dict>"},
      {"<plist><dict><string>v</string></dict></plist>", p + "<string> in <dict> without a <key>"},
      {"<plist><dict><key>k</key></dict></plist>", p + "<key> \"k\" has no value"},
      {"<plist><dict><key>a</key><key>b</key></dict></plist>", p + "<key> \"a\" has no value"},
      {"<plist><true/><false/></plist>", p + "second value <false> in <plist>"},
      {"<plist></plist>", p + "empty <plist>"},
      {"<plist><plist/></plist>", p + "<plist> inside another element"},
      {"<plist><string><b/></string></plist>", p + "<b> inside <string>"},
      {"<plist><array>x<true/></array></plist>", p + "text \"x\" between elements"},
      {"<plist><true>yes</true></plist>", p + "text inside <true>"},
      {"<plist><integer>12a</integer></plist>", p + "<integer> \"12a\" is not an integer"},
      {"<plist><integer></integer></plist>", p + "<integer> \"\" is not an integer"},
      {"<plist><integer>18446744073709551616</integer></plist>",
       p + "<integer> \"18446744073709551616\" is out of 64-bit range"},
      {"<plist><integer>-9223372036854775809</integer></plist>",
       p + "<integer> \"-9223372036854775809\" is out of 64-bit range"},
      {"<plist><real>1.5x</real></plist>", p + "<real> \"1.5x\" is not a number"},
      {"<plist><data>Zm9v!</data></plist>", p + "<data>: illegal base64 data at input byte 4"},
      {"<plist><date>2024-13-01T00:00:00Z</date></plist>",
       p + "<date>: invalid date \"2024-13-01T00:00:00Z\""},
      {deep, p + "nesting deeper than 512 levels"},
      {"not xml", p + "line 1, column 0: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml.substr(0, 100));
    auto got = decodePlist(std::string_view(c.xml));
    ASSERT_FALSE(got) << formatValueFull(*got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().kind(), ErrorKind::protocol);
  }
}

// decodePlistDict names the top-level type it found when that type is not a dictionary.
TEST(Plist, TopLevelMustBeADictionaryForDecodeDict) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const Case cases[] = {
      {"<plist><array/></plist>", "property list top level is an array, not a dictionary"},
      {"<plist><string>x</string></plist>", "property list top level is a string, not a dictionary"},
      {"<plist><integer>1</integer></plist>", "property list top level is an integer, not a dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = decodePlistDict(c.doc);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
  auto ok = decodePlistDict("<plist><dict><key>MessageType</key><string>Result</string></dict></plist>");
  ASSERT_TRUE(ok) << ok.error().message();
  // at() throws when the key is absent, so this line also checks that MessageType was read.
  EXPECT_EQ(stringFromAny(ok->at("MessageType")), "Result");
}

// ------------------------------------------------------------ round trips

Value richValue(bool withUID) {
  Dict d{{"string", "h\u00e9llo <&> \"q\" \U0001F600"},
         {"ascii", "plain"},
         {"neg", Value(-123456789012345)},
         {"small", Value(7u)},
         {"big", Value(18446744073709551615ull)},
         {"real", 3.25},
         {"t", true},
         {"f", false},
         {"data", Value(Bytes{0, 1, 2, 254, 255})},
         {"date", Value(Date{kJan2024})},
         {"list", Value(Array{Value(1u), Value("two"), Value(Array{}), Value(Dict{})})},
         {"nested", Value(Dict{{"inner", Value(Dict{{"deeper", Value(Array{Value(false)})}})}})}};
  // A UID is optional because only the binary-to-binary interop case carries one.
  if (withUID) d["uid"] = Value(Uid{42});
  return Value(d);
}

TEST(Plist, RoundTripsThroughBothFormats) {
  Value v = richValue(true);
  auto bin = encodePlistBinary(v);
  ASSERT_TRUE(bin);
  auto fromBin = decodePlist(*bin);
  ASSERT_TRUE(fromBin) << fromBin.error().message();
  EXPECT_EQ(*fromBin, v);
  auto xml = encodePlistXML(v);
  ASSERT_TRUE(xml);
  auto fromXML = decodePlist(*xml);
  ASSERT_TRUE(fromXML) << fromXML.error().message();
  EXPECT_EQ(*fromXML, v);
  // A 32-bit real keeps its type in binary; XML has one kind of real.
  auto f32 = decodePlist(*encodePlistBinary(Value(0.1f)));
  ASSERT_TRUE(f32);
  EXPECT_EQ(*f32, Value(0.1f));
  auto f32xml = decodePlist(*encodePlistXML(Value(0.1f)));
  ASSERT_TRUE(f32xml);
  // Written to XML, 0.1f appears as 0.1, and XML has a single real kind, so it reads back as the
  // double 0.1 rather than the float.
  EXPECT_EQ(*f32xml, Value(0.1));
}

// The system's Python, which starts faster than a version manager's shim;
// empty when no python3 with plistlib is installed.
const std::string& pythonWithPlistlib() {
  // The static lambda runs once per process, so the probe commands run at most once. It returns
  // the first candidate that can import plistlib, with the command's output discarded.
  static const std::string path = [] {
    for (std::string candidate : {"/usr/bin/python3", "python3"}) {
      if (std::system((candidate + " -c 'import plistlib' >/dev/null 2>&1").c_str()) == 0) return candidate;
    }
    return std::string();
  }();
  return path;
}

// Runs Python's plistlib on |input| with |script| (which reads the file named
// by sys.argv[1] and writes bytes to stdout); empty when python3 is missing.
std::optional<Bytes> runPlistlib(const Bytes& input, const std::string& script) {
  if (pythonWithPlistlib().empty()) return std::nullopt;
  // mkstemp replaces the X characters in place, so path names the created file when the call
  // succeeds.
  char path[] = "/tmp/corvane-plist-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  // A short write counts as failure, and the file is still closed and removed.
  bool wrote = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fd);
  std::optional<Bytes> out;
  if (wrote) {
    // The script is wrapped in single quotes for the shell, so a script must not contain a single
    // quote; the scripts below use escaped double quotes instead.
    std::string cmd = pythonWithPlistlib() + " -c '" + script + "' " + path;
    if (FILE* pipe = popen(cmd.c_str(), "r")) {
      Bytes bytes;
      std::uint8_t buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) bytes.insert(bytes.end(), buf, buf + n);
      // Output is kept only when Python exits with status 0. Otherwise out stays empty and the
      // caller skips.
      if (pclose(pipe) == 0) out = std::move(bytes);
    }
  }
  // Runs on every path after mkstemp succeeds, so no temporary file is left behind.
  unlink(path);
  return out;
}

TEST(Plist, PlistlibReadsWhatWeWriteAndWeReadWhatItWrites) {
  const std::string toBinary =
      "import plistlib,sys; v=plistlib.load(open(sys.argv[1],\"rb\")); "
      "sys.stdout.buffer.write(plistlib.dumps(v, fmt=plistlib.FMT_BINARY))";
  const std::string toXML =
      "import plistlib,sys; v=plistlib.load(open(sys.argv[1],\"rb\")); "
      "sys.stdout.buffer.write(plistlib.dumps(v, fmt=plistlib.FMT_XML))";
  struct Case {
    const char* name;
    Value v;
    bool binary;
    // A reference, which holds because toBinary and toXML outlive the cases array.
    const std::string& script;
  };
  const Case cases[] = {
      {"binary to binary", richValue(true), true, toBinary},
      {"binary to XML", richValue(false), true, toXML},
      {"XML to binary", richValue(false), false, toBinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes ours;
    if (c.binary) {
      ours = *encodePlistBinary(c.v);
    } else {
      std::string xml = *encodePlistXML(c.v);
      ours.assign(xml.begin(), xml.end());
    }
    auto theirs = runPlistlib(ours, c.script);
    // A missing python3 skips the whole test at its first case rather than failing it.
    if (!theirs) GTEST_SKIP() << "python3 with plistlib is not installed";
    auto back = decodePlist(*theirs);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.v) << formatValueFull(*back);
  }
}

// ------------------------------------------------------------ Base64, dates

TEST(Base64, EncodesAndDecodesStandardPadded) {
  // Each input length modulo 3 is covered: 0 needs no padding, 1 needs "==", and 2 needs "=".
  // "\xfb\xff" shows that the alphabet uses '+' and '/'.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    Bytes b(plain.begin(), plain.end());
    EXPECT_EQ(base64Encode(b), encoded);
    auto back = base64Decode(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
  }
  // Spaces, tabs and line breaks are skipped anywhere in the input.
  auto spaced = base64Decode(" Zm9v\r\n\tYmE= \n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, (Bytes{'f', 'o', 'o', 'b', 'a'}));
  // Input whose length is not a multiple of four fails at byte 0. Text after padding, an illegal
  // character and padding in the wrong place fail at the reported byte.
  const std::pair<std::string, std::string> bad[] = {
      {"Zm9", "illegal base64 data at input byte 0"},   {"Zg", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},  {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v-", "illegal base64 data at input byte 4"}, {"Zm=v", "illegal base64 data at input byte 3"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    auto got = base64Decode(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(PlistDate, FormatsAndParsesRFC3339) {
  struct Case {
    double since;
    std::string plain, fraction;
  };
  // Times count seconds from 2001-01-01T00:00:00Z, so -978307200 is 1970-01-01. The plain form
  // floors rather than truncating, so -0.5 gives 2000-12-31T23:59:59, and the fraction form keeps
  // ".5".
  const Case cases[] = {
      {0, "2001-01-01T00:00:00Z", "2001-01-01T00:00:00Z"},
      {kJan2024 + 0.25, "2024-01-02T03:04:05Z", "2024-01-02T03:04:05.25Z"},
      {-978307200.0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {-0.5, "2000-12-31T23:59:59Z", "2000-12-31T23:59:59.5Z"},
      {-63113904000.0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(formatDateRFC3339(Date{c.since}, false), c.plain);
    EXPECT_EQ(formatDateRFC3339(Date{c.since}, true), c.fraction);
    auto parsed = parseDateRFC3339(c.fraction);
    ASSERT_TRUE(parsed);
    EXPECT_DOUBLE_EQ(parsed->sinceReference, c.since);
  }
  // NaN and dates before year 0 cannot be formatted, so the result is nullopt.
  EXPECT_EQ(formatDateRFC3339(Date{NAN}, false), std::nullopt);
  EXPECT_EQ(formatDateRFC3339(Date{-1e12}, false), std::nullopt);
  // The rejected inputs have a missing time or zone, 29 February in a non-leap year, hour 24, an
  // empty fraction, trailing text, or a space instead of T.
  for (std::string bad : {"2024-01-02", "2024-01-02T03:04:05", "2023-02-29T00:00:00Z", "2024-01-02T24:00:00Z",
                          "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05Zjunk", "2024-01-02 03:04:05Z"}) {
    SCOPED_TRACE(bad);
    auto got = parseDateRFC3339(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid date \"" + bad + "\"");
  }
}

}  // namespace
}  // namespace corvane
