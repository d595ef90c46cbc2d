// JSON replies and request decoding.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plist.hpp"  // base64Encode
#include "core/value.hpp"

namespace corvane {

using Json = nlohmann::ordered_json;

// Compact text of |j| with "<", ">", "&" (and the line and paragraph
// separators U+2028, U+2029) written as \u003c, \u003e, \u0026, \u2028,
// \u2029, followed by a newline: the body of every JSON reply. Object fields
// keep their insertion order; text that is not valid UTF-8 is written with
// U+FFFD in place of the bad bytes.
std::string encodeJSONReply(const Json& j);

// JSON form of a Value: dictionaries as objects with their keys in ascending
// byte order, data as standard padded Base64, integers as numbers, reals as
// numbers (NaN and infinities, which JSON cannot hold, as null), dates as RFC
// 3339 text in UTC (null outside the years 0 to 9999), UIDs as their number.
Json valueToJSON(const Value& v);

// Members for records with "omitempty" fields: each sets |key| only when the
// value is not empty (empty text, zero, false, null or an empty dictionary).
void putOmitEmpty(Json& object, std::string_view key, const std::string& value);
void putOmitEmpty(Json& object, std::string_view key, std::int64_t value);
void putOmitEmpty(Json& object, std::string_view key, bool value);
void putOmitEmpty(Json& object, std::string_view key, const Dict* value);

// Deepest nesting of arrays and objects the request decoder accepts.
inline constexpr int kJSONMaxDepth = 10000;

// A decoded request body: one JSON value read from the start of the body;
// data after that value is not looked at.
//
// Errors of parse():
// - an empty body, or one of white space only: "EOF" (ErrorKind::endOfInput);
// - a body that ends inside the first value: "unexpected EOF"
//   (ErrorKind::unexpectedEndOfInput);
// - malformed JSON: the parser's text, e.g. "parse error at line 1, column 2:
//   syntax error while parsing object key - invalid literal; last read: '{x';
//   expected string literal" (ErrorKind::invalidArgument);
// - a top level that is not an object: "json: cannot unmarshal array into a
//   request record" (a top-level null is an empty request, as in Go).
//
// Field readers match |key| to the body's keys without regard to ASCII case.
// Every matching member is applied in the body's order, so when a key occurs
// several times (in any spelling) the last non-null one wins; a null or a
// missing key leaves |out| unchanged. A value of the wrong JSON type fails
// with `json: cannot unmarshal string into field "deviceID" of type int64`
// (ErrorKind::invalidArgument); for readInt a number with a fraction or an
// exponent, or one outside the int64 range, is of the wrong type.
class JSONRequest {
 public:
  static Result<JSONRequest> parse(std::string_view body);

  Status readString(std::string_view key, std::string& out) const;
  Status readInt(std::string_view key, std::int64_t& out) const;
  Status readBool(std::string_view key, bool& out) const;

  // The last member whose key matches |key| without regard to case, or nullptr.
  const Json* find(std::string_view key) const;

 private:
  // The top-level members in the body's order, duplicates kept.
  std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace corvane
