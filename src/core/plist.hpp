// Property lists: binary reader and writer, XML reader, XML writer.
// Pure functions over bytes; no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/value.hpp"

namespace corvane {

// Deepest nesting of arrays and dictionaries a reader accepts.
inline constexpr int kPlistMaxDepth = 512;

// Apple's XML property list: declaration and doctype on lines of their own, then
// the plist element holding |v| without indentation or further line breaks.
Result<std::string> encodePlistXML(const Value& v);
// Binary property list ("bplist00").
Result<Bytes> encodePlistBinary(const Value& v);
// Reads a binary or XML property list (recognised from its bytes).
Result<Value> decodePlist(std::span<const std::uint8_t> data);
// Reads a property list whose top level must be a dictionary.
Result<Dict> decodePlistDict(std::span<const std::uint8_t> data);

}  // namespace corvane
