// JSON replies and request decoding.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace corvane {

using Json = nlohmann::ordered_json;

// Compact text of |j| with "<", ">", "&" written as \u003c, \u003e, \u0026,
// followed by a newline: the body of every JSON reply.
std::string encodeJSONReply(const Json& j);
// JSON form of a Value: dictionaries as objects with sorted keys, data as
// standard Base64, dates as RFC 3339 text, null as null.
Json valueToJSON(const Value& v);
std::string base64Encode(std::span<const std::uint8_t> data);

// Decoding of a request body: one JSON value read from the start of |body|;
// object keys matched to a record's keys without regard to case; unknown keys
// ignored; data after the first value ignored. Errors carry the decoder's text;
// an empty body gives "EOF".
class JSONRequest {
 public:
  static Result<JSONRequest> parse(std::string_view body);
  // Field readers: a missing key leaves |out| unchanged; a value of the wrong
  // type fails with a text naming the key and the types.
  Status readString(std::string_view key, std::string& out) const;
  Status readInt(std::string_view key, std::int64_t& out) const;
  Status readBool(std::string_view key, bool& out) const;
 private:
  Json object_;
};

}  // namespace corvane
