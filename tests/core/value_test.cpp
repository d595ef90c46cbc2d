/*
 * Checks how Value prints in its default and full text forms, how the lenient helpers convert a
 * Value, and how Error::wrap chains a cause. The helpers return a zero or empty result on a type
 * mismatch, except bytesFromAny, which returns an error naming the held type.
 */
#include "core/value.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Value, DefaultTextForms) {
  // Keys go in as b, a, c but the expected text lists a, b, c, so formatValue must sort Dict keys;
  // Bytes print as decimal numbers and an empty Value prints as <nil>.
  Dict d{{"b", Value(Array{Value(1), Value("x")})}, {"a", Value(Bytes{1, 2, 255})}, {"c", Value()}};
  EXPECT_EQ(formatValue(Value(d)), "map[a:[1 2 255] b:[1 x] c:<nil>]");
  // These two cases fix where exponent form starts: 1000000.0 prints as 1e+06, while 123456.0
  // keeps all its digits.
  EXPECT_EQ(formatValue(Value(1000000.0)), "1e+06");
  EXPECT_EQ(formatValue(Value(123456.0)), "123456");
  EXPECT_EQ(formatValue(Value(0.5)), "0.5");
  // The full form quotes strings and prints the unsigned 3 in hex as 0x3.
  EXPECT_EQ(formatValueFull(Value(Dict{{"Error", Value("Bad")}, {"N", Value(3u)}})),
            "map[string]interface {}{\"Error\":\"Bad\", \"N\":0x3}");
}

TEST(Value, Helpers) {
  // Doubles are truncated toward zero (3.9 gives 3, -3.9 gives -3); strings, floats and null all
  // give 0.
  EXPECT_EQ(intFromAny(Value(3.9)), 3);
  EXPECT_EQ(intFromAny(Value(-3.9)), -3);
  EXPECT_EQ(intFromAny(Value("3")), 0);
  EXPECT_EQ(intFromAny(Value(3.9f)), 0);
  EXPECT_EQ(intFromAny(nullptr), 0);
  EXPECT_EQ(stringFromAny(Value(Bytes{'a', 'b'})), "ab");
  EXPECT_EQ(stringFromAny(Value(1)), "");
  EXPECT_TRUE(boolFromAny(Value(true)));
  // A nonzero int is not taken as true; only a held bool is.
  EXPECT_FALSE(boolFromAny(Value(1)));
  auto b = bytesFromAny(nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "unexpected plist data type <nil>");
  EXPECT_EQ(bytesFromAny(Value(2)).error().message(), "unexpected plist data type int64");
  EXPECT_EQ(*bytesFromAny(Value("hi")), (Bytes{'h', 'i'}));
  EXPECT_EQ(firstNonEmpty({"", "x", "y"}), "x");
  EXPECT_EQ(formatList(sortedKeys(Dict{{"b", 1}, {"a", 2}})), "[a b]");
}

TEST(Error, WrapKeepsCauseTextAndKind) {
  Error inner("stream reset: RST_STREAM", ErrorKind::protocol);
  // wrap joins its context to the cause's message with ": " and keeps the cause's kind, so
  // is(protocol) still holds.
  Error outer = Error::wrap("rsd handshake", inner);
  EXPECT_EQ(outer.message(), "rsd handshake: stream reset: RST_STREAM");
  EXPECT_TRUE(outer.is(ErrorKind::protocol));
  EXPECT_FALSE(outer.is(ErrorKind::timeout));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
}

}  // namespace
}  // namespace corvane
