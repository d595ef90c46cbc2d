// Property lists: binary reader and writer, XML reader, XML writer.
// Pure functions over bytes; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace corvane {

// Deepest nesting of arrays and dictionaries a reader accepts (a top-level
// array is at depth 1) and a writer writes.
inline constexpr int kPlistMaxDepth = 512;

// A binary list may reference one object from many places, so the tree it
// describes can be far larger than its bytes. The reader stops once the values
// it has built would take more than this many bytes per input byte (with
// kPlistMinExpansionBudget as the floor for small inputs).
inline constexpr std::uint64_t kPlistExpansionFactor = 64;
inline constexpr std::uint64_t kPlistMinExpansionBudget = 32u << 20;

// Apple's XML property list: declaration and doctype on lines of their own, then
// the plist element holding |v| without indentation or further line breaks.
// Fails for a null value, for nesting deeper than kPlistMaxDepth and for a date
// outside the years 0 to 9999.
Result<std::string> encodePlistXML(const Value& v);
// Binary property list ("bplist00"): every value is its own object (no
// uniquing); offsets and references take the fewest bytes that hold them.
// Fails for a null value and for nesting deeper than kPlistMaxDepth.
Result<Bytes> encodePlistBinary(const Value& v);

// Reads a binary or XML property list, recognised from its bytes. Non-negative
// integers come out as uint64, negative ones as int64; 32-bit reals of binary
// lists stay 32-bit; sets come out as arrays. Every failure is an Error of kind
// protocol ("invalid binary property list: ...", "invalid XML property list:
// ...") or tooLarge (a declared size or the expansion beyond the input's bounds).
Result<Value> decodePlist(std::span<const std::uint8_t> data);
// Reads a property list whose top level must be a dictionary; any other top
// level fails with "property list top level is <what>, not a dictionary".
Result<Dict> decodePlistDict(std::span<const std::uint8_t> data);

// The two readers on their own (decodePlist picks one by the "bplist" magic).
Result<Value> decodeBinaryPlist(std::span<const std::uint8_t> data);
Result<Value> decodeXMLPlist(std::span<const std::uint8_t> data);

inline Result<Value> decodePlist(std::string_view text) {
  return decodePlist(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
inline Result<Dict> decodePlistDict(std::string_view text) {
  return decodePlistDict(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Standard Base64 with padding, no line breaks.
std::string base64Encode(std::span<const std::uint8_t> data);
// Standard Base64 with padding; ASCII white space anywhere is skipped. Fails
// with "illegal base64 data at input byte %d" (the offset in |text|).
Result<Bytes> base64Decode(std::string_view text);

// RFC 3339 text of a property-list date in UTC ("2006-01-02T15:04:05Z"); with
// |fraction| the fractional seconds follow, without trailing zeros
// ("2006-01-02T15:04:05.25Z"). Empty when the year is outside 0 to 9999.
std::optional<std::string> formatDateRFC3339(const Date& d, bool fraction);
// Reads "2006-01-02T15:04:05Z", with optional fractional seconds and "Z" or a
// "+07:00"-style offset.
Result<Date> parseDateRFC3339(std::string_view text);

}  // namespace corvane
