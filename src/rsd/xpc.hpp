// XPC messages as RSD and the CoreDevice services exchange them: a 24-byte wrapper header
// and an optional body holding one object tree rooted in a dictionary. All numbers are
// little-endian. Pure functions over bytes and byte readers; no I/O of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/value.hpp"
#include "rsd/byte_reader.hpp"

namespace corvane::rsd {

inline constexpr std::uint32_t kXpcMagic = 0x29B00B92;
inline constexpr std::uint32_t kXpcObjectMagic = 0x42133742;
inline constexpr std::uint32_t kXpcVersion = 5;
inline constexpr std::size_t kXpcHeaderSize = 24;

inline constexpr std::uint32_t kXpcTagNull = 0x1000;
inline constexpr std::uint32_t kXpcTagBool = 0x2000;
inline constexpr std::uint32_t kXpcTagInt64 = 0x3000;
inline constexpr std::uint32_t kXpcTagUint64 = 0x4000;
inline constexpr std::uint32_t kXpcTagData = 0x8000;
inline constexpr std::uint32_t kXpcTagString = 0x9000;
inline constexpr std::uint32_t kXpcTagArray = 0xE000;
inline constexpr std::uint32_t kXpcTagDict = 0xF000;

// Bound on a message's body. The messages of RSD and the app service are a few KiB; this
// leaves room for large replies and matches the HTTP/2 stream buffer bound.
inline constexpr std::uint64_t kXpcMaxBody = 16u << 20;
// Bound on the nesting of arrays and dictionaries, so a hostile body cannot exhaust the stack.
inline constexpr int kXpcMaxDepth = 64;

// One message: flag word, optional dictionary body, message identifier.
struct XpcMessage {
  std::uint32_t flags = 0;
  std::optional<Dict> body;
  std::uint64_t messageID = 0;
};

// Encodes a message. |body| null means no body (24 bytes in all); an empty dictionary is a
// body (44 bytes). Fails (invalidArgument) for a value kind XPC has no form for here (reals,
// dates, UIDs), a dictionary key holding a NUL, or a length beyond 32 bits.
Result<Bytes> xpcEncode(std::uint32_t flags, const Dict* body, std::uint64_t messageID);

// Inner encoders, appending to |w|: a whole dictionary object, one padded dictionary key,
// one object.
Status xpcEncodeDict(Bytes& w, const Dict& d);
Status xpcEncodeDictKey(Bytes& w, std::string_view key);
Status xpcEncodeValue(Bytes& w, const Value& v);

// A read position in a body; every read is checked against the bytes that remain.
class XpcCursor {
 public:
  explicit XpcCursor(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t remaining() const { return data_.size() - off_; }
  Result<std::uint32_t> u32(const char* what);
  Result<std::uint64_t> u64(const char* what);
  Result<std::span<const std::uint8_t>> take(std::size_t n, const char* what);
  Status skip(std::size_t n, const char* what) {
    auto t = take(n, what);
    if (!t) return t.error();
    return {};
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t off_ = 0;
};

// Decodes one object. Unknown tags decode as null after skipping 8 bytes. Lengths and
// counts larger than the bytes left, nesting deeper than kXpcMaxDepth and short reads fail.
Result<Value> xpcDecodeObject(XpcCursor& r, int depth = 0);
// Reads one NUL-terminated key and its padding to a multiple of 4.
Result<std::string> xpcDecodeDictKey(XpcCursor& r);

// Outcome of decoding from a span.
struct XpcDecoded {
  std::optional<XpcMessage> message;  // nullopt: need more bytes
  std::size_t consumed = 0;
};

// Decodes the first message in |in|; "need more" is not an error. Errors are those of
// xpcDecode, except that nothing is read.
Result<XpcDecoded> xpcDecodeBytes(std::span<const std::uint8_t> in);

// Reads one message from |r|. The body is read in pieces as it arrives, after its length
// has been checked. A root object other than a dictionary gives a message without body.
// Errors: "xpcDecode: read magic: %w", "xpcDecode: bad magic 0x%x", "xpcDecode: read
// header: %w", "xpcDecode: body length %d leaves no room for the object header",
// "xpcDecode: body length %d exceeds %d", "xpcDecode: read object header: %w",
// "xpcDecode: bad object magic 0x%x", "xpcDecode: read body: %w", "xpcDecode: decode body: %w".
Result<XpcMessage> xpcDecode(ByteReader& r);

}  // namespace corvane::rsd
