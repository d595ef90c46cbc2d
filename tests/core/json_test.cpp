/*
 * Tests the JSON layer in both directions. encodeJSONReply turns a Json into one compact line with
 * HTML-sensitive characters escaped. valueToJSON maps property-list Values (dictionaries, data,
 * dates, UIDs) onto Json. JSONRequest parses a request body, and its readInt, readString and
 * readBool copy members into typed fields. Request reading matches keys without regard to case,
 * lets the last spelling win and leaves a field untouched on null. A type mismatch is reported
 * with the field name and the expected type. Each table-driven loop wraps its body in SCOPED_TRACE
 * so a failure names its case.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

// Members come out in the order they were assigned, not sorted, and the reply ends with exactly
// one newline.
TEST(JSONReply, CompactInFieldOrderWithNewline) {
  Json j;
  j["status"] = "ok";
  j["version"] = "1.0.0";
  j["platform"] = "windows";
  j["arch"] = "amd64";
  j["usbmuxd_ready"] = false;
  EXPECT_EQ(encodeJSONReply(j),
            "{\"status\":\"ok\",\"version\":\"1.0.0\",\"platform\":\"windows\",\"arch\":\"amd64\","
            "\"usbmuxd_ready\":false}\n");
}

TEST(JSONReply, EscapesHTMLCharactersInsideStrings) {
  struct Case {
    Json j;
    std::string text;
  };
  const Case cases[] = {
      {Json("<script>&</script>"), "\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\"\n"},
      {Json{{"a<b", "x>y"}}, "{\"a\\u003cb\":\"x\\u003ey\"}\n"},
      {Json("line\u2028para\u2029"), "\"line\\u2028para\\u2029\"\n"},
      // Other characters that begin with the same byte as U+2028 stay as they are.
      {Json("\u20ac<\u2028>\u2030&"), "\"\u20ac\\u003c\\u2028\\u003e\u2030\\u0026\"\n"},
      {Json("quote\" backslash\\ tab\t nl\n ctl\x01"),
       "\"quote\\\" backslash\\\\ tab\\t nl\\n ctl\\u0001\"\n"},
      {Json("\u00e9\u65e5 kept as UTF-8"), "\"\u00e9\u65e5 kept as UTF-8\"\n"},
      {Json(std::string("bad\xff")), "\"bad\xEF\xBF\xBD\"\n"},
      {Json::array({1, -2, 3.5, true, nullptr}), "[1,-2,3.5,true,null]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encodeJSONReply(c.j), c.text);
  }
}

TEST(ValueToJSON, EachKindOfValue) {
  struct Case {
    const char* name;
    Value v;
    std::string text;
  };
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61) and "b" (0x62), and nested
  // dictionaries sort too. Data "foob" is one full three-byte group plus one leftover byte, giving
  // "Zm9v" + "Yg==". A date of 725857445 seconds after the 2001 reference prints as
  // 2024-01-02T03:04:05Z, and one too far out to format becomes null.
  const Case cases[] = {
      {"dictionary keys in byte order",
       Value(Dict{{"b", 1}, {"B", 2}, {"a", Value(Dict{{"z", 1}, {"y", 2}})}}),
       "{\"B\":2,\"a\":{\"y\":2,\"z\":1},\"b\":1}"},
      {"data as padded Base64", Value(Bytes{'f', 'o', 'o', 'b'}), "\"Zm9vYg==\""},
      {"empty data", Value(Bytes{}), "\"\""},
      {"integers", Value(Array{Value(-5), Value(18446744073709551615ull), Value(0u)}),
       "[-5,18446744073709551615,0]"},
      {"reals", Value(Array{Value(3.0), Value(0.5), Value(-0.25f), Value(0.1f), Value(1e300)}),
       "[3,0.5,-0.25,0.1,1e+300]"},
      {"non-finite reals", Value(Array{Value(std::nan("")), Value(HUGE_VAL)}), "[null,null]"},
      {"booleans, null, string", Value(Array{Value(true), Value(false), Value(), Value("s")}),
       "[true,false,null,\"s\"]"},
      {"date in UTC", Value(Date{725857445.0}), "\"2024-01-02T03:04:05Z\""},
      {"date with fraction", Value(Date{725857445.125}), "\"2024-01-02T03:04:05.125Z\""},
      {"date beyond year 9999", Value(Date{1e12}), "null"},
      {"UID as its number", Value(Uid{12}), "12"},
      {"empty containers", Value(Array{Value(Array{}), Value(Dict{})}), "[[],{}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valueToJSON(c.v).dump(), c.text);
  }
}

// putOmitEmpty skips the empty form of each type: an empty string, zero, false, a null Dict
// pointer, or a pointer to an empty Dict. Once the values are non-empty, the keys appear in call
// order, and a Dict's data is written as Base64, so the single byte 1 becomes "AQ==".
TEST(JSONReply, OmitEmptyHelpers) {
  Json j = Json::object();
  putOmitEmpty(j, "udid", std::string());
  putOmitEmpty(j, "productID", std::int64_t{0});
  putOmitEmpty(j, "ok", false);
  putOmitEmpty(j, "properties", nullptr);
  Dict empty;
  putOmitEmpty(j, "raw", &empty);
  EXPECT_EQ(j.dump(), "{}");
  putOmitEmpty(j, "udid", std::string("u"));
  putOmitEmpty(j, "productID", std::int64_t{4776});
  putOmitEmpty(j, "ok", true);
  Dict props{{"k", Value(Bytes{1})}};
  putOmitEmpty(j, "properties", &props);
  EXPECT_EQ(j.dump(), "{\"udid\":\"u\",\"productID\":4776,\"ok\":true,\"properties\":{\"k\":\"AQ==\"}}");
}

// ------------------------------------------------------------ request decoding

struct Record {
  std::int64_t DeviceID = 0;
  std::string UDID;
  std::string BundleID;
  bool Flag = false;
};

// Reads the four Record fields in a fixed order, starting from r so that a caller can seed values
// that a null member must keep. The first failing step, whether the parse or any read, returns its
// error unchanged, and later fields are not read.
Result<Record> decodeRecord(std::string_view body, Record r = {}) {
  auto req = JSONRequest::parse(body);
  if (!req) return std::move(req).error();
  // A read writes the field only when a matching non-null member exists, and it returns a failing
  // status on a type mismatch. The init-statement keeps s local to its if.
  if (auto s = req->readInt("deviceID", r.DeviceID); !s) return std::move(s).error();
  if (auto s = req->readString("udid", r.UDID); !s) return std::move(s).error();
  if (auto s = req->readString("bundleID", r.BundleID); !s) return std::move(s).error();
  if (auto s = req->readBool("flag", r.Flag); !s) return std::move(s).error();
  return r;
}

// Also covered: a top-level null counts as an empty object, anything after the first complete
// value is ignored, and both int64 limits are accepted exactly.
TEST(JSONRequest, DecodesRecordsLikeGo) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t deviceID;
    std::string udid;
    std::string bundleID;
    bool flag;
  };
  const Case cases[] = {
      {"all fields", R"({"deviceID":3,"udid":"u-1","bundleID":"com.x","flag":true})", 3, "u-1", "com.x",
       true},
      {"keys without regard to case", R"({"DEVICEID":4,"UDID":"U","BundleId":"b","FLAG":true})", 4, "U", "b",
       true},
      {"unknown keys ignored", R"({"other":[1,{"x":null}],"udid":"u"})", 0, "u", "", false},
      {"missing keys stay zero", "{}", 0, "", "", false},
      {"null leaves the field unchanged", R"({"udid":"first","UDID":null,"deviceID":null})", 0, "first", "",
       false},
      {"the last of several spellings wins", R"({"udid":"a","Udid":"b","udid":"c","UDID":"d"})", 0, "d", "",
       false},
      {"data after the first value is not read", R"({"deviceID":7} garbage {)", 7, "", "", false},
      {"a second value is not read", R"({"deviceID":7}{"deviceID":8})", 7, "", "", false},
      {"white space around", " \r\n\t{ \"deviceID\" : -2 } ", -2, "", "", false},
      {"largest int64", R"({"deviceID":9223372036854775807})", INT64_MAX, "", "", false},
      {"smallest int64", R"({"deviceID":-9223372036854775808})", INT64_MIN, "", "", false},
      {"a top-level null is an empty request", "null", 0, "", "", false},
      {"escapes in strings", R"({"udid":"a\u00e9\n\"b"})", 0, "a\u00e9\n\"b", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeRecord(c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->DeviceID, c.deviceID);
    EXPECT_EQ(r->UDID, c.udid);
    EXPECT_EQ(r->BundleID, c.bundleID);
    EXPECT_EQ(r->Flag, c.flag);
  }
}

// Seeds UDID and DeviceID through decodeRecord's second argument, showing that null members leave
// earlier values in place rather than zeroing them.
TEST(JSONRequest, NullKeepsAValueSetBefore) {
  Record before;
  before.UDID = "kept";
  before.DeviceID = 9;
  auto r = decodeRecord(R"({"udid":null,"deviceID":null})", before);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->UDID, "kept");
  EXPECT_EQ(r->DeviceID, 9);
}

// Empty or all-blank input is endOfInput ("EOF"), and input cut off mid-value is
// unexpectedEndOfInput. Every other failure is invalidArgument, carrying either the parser's
// position text or a json: message naming the field and its expected type.
TEST(JSONRequest, FailuresCarryTheDecodersText) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
    ErrorKind kind;
  };
  // A number with a fraction or exponent is refused for an int64 field even when its value is
  // whole, as 1e3 = 1000 shows. A value below INT64_MIN is reported in floating form. A later
  // duplicate of the wrong type fails even after a valid first member.
  const Case cases[] = {
      {"empty body", "", "EOF", ErrorKind::endOfInput},
      {"white space only", " \n\t\r ", "EOF", ErrorKind::endOfInput},
      {"truncated object", R"({"deviceID":1)", "unexpected EOF", ErrorKind::unexpectedEndOfInput},
      {"truncated string", R"({"udid":"abc)", "unexpected EOF", ErrorKind::unexpectedEndOfInput},
      {"truncated literal", R"({"flag":tru)", "unexpected EOF", ErrorKind::unexpectedEndOfInput},
      {"only an opening brace", "{", "unexpected EOF", ErrorKind::unexpectedEndOfInput},
      {"bad key", "{x}",
       "parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: "
       "'{x'; "
       "expected string literal",
       ErrorKind::invalidArgument},
      {"bad value", R"({"a":x})",
       "parse error at line 1, column 6: syntax error while parsing value - invalid literal; last read: "
       "'\"a\":x'",
       ErrorKind::invalidArgument},
      {"trailing comma", R"({"a":1,})",
       "parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; expected "
       "string "
       "literal",
       ErrorKind::invalidArgument},
      {"top-level array", "[1,2]", "json: cannot unmarshal array into a request record",
       ErrorKind::invalidArgument},
      {"top-level string", R"("x")", "json: cannot unmarshal string into a request record",
       ErrorKind::invalidArgument},
      {"top-level number", "12", "json: cannot unmarshal number into a request record",
       ErrorKind::invalidArgument},
      {"string for an integer", R"({"deviceID":"3"})",
       "json: cannot unmarshal string into field \"deviceID\" of type int64", ErrorKind::invalidArgument},
      {"fraction for an integer", R"({"deviceID":1.5})",
       "json: cannot unmarshal number 1.5 into field \"deviceID\" of type int64", ErrorKind::invalidArgument},
      {"exponent for an integer", R"({"deviceID":1e3})",
       "json: cannot unmarshal number 1000 into field \"deviceID\" of type int64",
       ErrorKind::invalidArgument},
      {"integer beyond int64", R"({"deviceID":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field \"deviceID\" of type int64",
       ErrorKind::invalidArgument},
      {"integer below int64", R"({"deviceID":-9223372036854775809})",
       "json: cannot unmarshal number -9.223372036854776e+18 into field \"deviceID\" of type int64",
       ErrorKind::invalidArgument},
      {"bool for an integer", R"({"deviceID":true})",
       "json: cannot unmarshal bool into field \"deviceID\" of type int64", ErrorKind::invalidArgument},
      {"number for a string", R"({"udid":5})",
       "json: cannot unmarshal number into field \"udid\" of type string", ErrorKind::invalidArgument},
      {"object for a string", R"({"UDID":{}})",
       "json: cannot unmarshal object into field \"udid\" of type string", ErrorKind::invalidArgument},
      {"array for a bool", R"({"flag":[]})", "json: cannot unmarshal array into field \"flag\" of type bool",
       ErrorKind::invalidArgument},
      {"a later duplicate of the wrong type", R"({"udid":"ok","udid":1})",
       "json: cannot unmarshal number into field \"udid\" of type string", ErrorKind::invalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeRecord(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
}

// The object adds one level to kJSONMaxDepth - 1 arrays, so the total depth is exactly
// kJSONMaxDepth and parses.
TEST(JSONRequest, NestingIsBounded) {
  std::string ok =
      "{\"a\":" + std::string(kJSONMaxDepth - 1, '[') + std::string(kJSONMaxDepth - 1, ']') + "}";
  auto fine = JSONRequest::parse(ok);
  ASSERT_TRUE(fine) << fine.error().message();
  // One more bracket exceeds the limit. The text is also unterminated, yet the depth message is
  // reported, so the depth check fires before the end of input is reached.
  std::string deep = "{\"a\":" + std::string(kJSONMaxDepth, '[');
  auto tooDeep = JSONRequest::parse(deep);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().message(), "json: nesting deeper than 10000 levels");
}

// "ARGS" matches both "Args" and "args" without regard to case, and the later member ["x","y"] is
// returned. A key with no match yields nullptr.
TEST(JSONRequest, FindReturnsTheLastMatchingMember) {
  auto req = JSONRequest::parse(R"({"Args":[1],"args":["x","y"],"env":{"K":"V"}})");
  ASSERT_TRUE(req);
  const Json* args = req->find("ARGS");
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->dump(), R"(["x","y"])");
  const Json* env = req->find("env");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->dump(), R"({"K":"V"})");
  EXPECT_EQ(req->find("missing"), nullptr);
}

// A repeated key in a nested object stays at its first position but takes its last value. "K"
// therefore stays ahead of "J" holding "3", and the inner "x" keeps {"y":2}.
TEST(JSONRequest, RepeatedKeysInNestedObjectsKeepTheirPlaceAndTakeTheLastValue) {
  auto req = JSONRequest::parse(R"({"env":{"K":"1","J":[{"x":1,"x":{"y":2}}],"K":"3"}})");
  ASSERT_TRUE(req) << req.error().message();
  const Json* env = req->find("env");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->dump(), R"({"K":"3","J":[{"x":{"y":2}}]})");
}

}  // namespace
}  // namespace corvane
