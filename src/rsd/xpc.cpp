/*
 * Encodes and decodes XPC messages between byte buffers and Value trees. A message is a 24-byte
 * header (magic, flags, body length, message ID), then, when the body length is non-zero, an
 * 8-byte object header (object magic, version) and one root object. The encoders append to a byte
 * vector and write each container's byte length as a placeholder that is filled in once the
 * contents are known. The decoders either take a span and report "need more" while it is short
 * (xpcDecodeBytes) or read from a ByteReader (xpcDecode). Both check the header, then hand the
 * body after the object header to decodeRoot, which walks it with an XpcCursor through
 * xpcDecodeObject.
 */
#include "rsd/xpc.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace corvane::rsd {

namespace {

// Little-endian, low byte first: putU32(w, 0x1000) appends 00 10 00 00.
void putU32(Bytes& w, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) w.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU64(Bytes& w, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) w.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// No bounds check here; each caller has already made sure that 4 (or 8) bytes exist at p.
std::uint32_t getU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint64_t getU64(const std::uint8_t* p) { return getU32(p) | (std::uint64_t{getU32(p + 4)} << 32); }
// Padding up to the next multiple of 4: n=5 gives 3, n=8 gives 0 because of the outer % 4.
std::size_t padTo4(std::size_t n) { return (4 - n % 4) % 4; }

// Guards every narrowing of a size to a 32-bit count or length field.
Status fits32(std::size_t n, const char* what) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return errorf(ErrorKind::invalidArgument, "xpcEncode: {} of {} does not fit 32 bits", what, n);
  }
  return {};
}

struct Header {
  std::uint32_t flags;
  std::uint64_t bodyLength;
  std::uint64_t messageID;
};

Status checkMagic(std::uint32_t magic) {
  if (magic != kXpcMagic) return errorf(ErrorKind::protocol, "xpcDecode: bad magic 0x{:x}", magic);
  return {};
}

// Zero means no body at all; 1 to 7 cannot hold the 8-byte object magic and version; anything
// above kXpcMaxBody is refused before any body is read or allocated.
Status checkBodyLength(std::uint64_t len) {
  if (len > 0 && len < 8) {
    return errorf(ErrorKind::protocol, "xpcDecode: body length {} leaves no room for the object header", len);
  }
  if (len > kXpcMaxBody)
    return errorf(ErrorKind::tooLarge, "xpcDecode: body length {} exceeds {}", len, kXpcMaxBody);
  return {};
}

Status checkObjectMagic(std::uint32_t magic) {
  if (magic != kXpcObjectMagic) {
    return errorf(ErrorKind::protocol, "xpcDecode: bad object magic 0x{:x}", magic);
  }
  return {};
}

// Trailing bytes after the root object are ignored, and a root that is not a dictionary gives
// nullopt rather than an error.
Result<std::optional<Dict>> decodeRoot(std::span<const std::uint8_t> object) {
  XpcCursor c(object);
  auto v = xpcDecodeObject(c);
  if (!v) return Error::wrap("xpcDecode: decode body", v.error());
  if (auto* d = v->get<Dict>()) return std::optional<Dict>(std::move(*d));
  return std::optional<Dict>();
}

// Grows |out| by at most 64 KiB per read, so memory grows only as the bytes actually arrive. End
// of input after at least one full piece becomes unexpectedEndOfInput; any other error, including
// end of input during the first piece, is passed on unchanged.
Status readPiecewise(ByteReader& r, Bytes& out, std::size_t n) {
  constexpr std::size_t kPiece = 64 * 1024;
  while (out.size() < n) {
    std::size_t have = out.size();
    std::size_t piece = std::min(kPiece, n - have);
    out.resize(have + piece);
    auto s = readExact(r, std::span<std::uint8_t>(out.data() + have, piece));
    if (!s) {
      if (have > 0 && s.error().kind() == ErrorKind::endOfInput) {
        return Error("unexpected EOF", ErrorKind::unexpectedEndOfInput);
      }
      return s;
    }
  }
  return {};
}

}  // namespace

// A key is its bytes, a NUL, then padding so that key plus NUL fills whole 4-byte words: "abc"
// takes 4 bytes, "abcd" takes 8. An inner NUL would end the key early on decoding, so it is
// refused.
Status xpcEncodeDictKey(Bytes& w, std::string_view key) {
  if (key.find('\0') != std::string_view::npos) {
    return Error("xpcEncode: dictionary key holds a NUL byte", ErrorKind::invalidArgument);
  }
  w.insert(w.end(), key.begin(), key.end());
  w.push_back(0);
  w.insert(w.end(), padTo4(key.size() + 1), 0);
  return {};
}

// Lengths are written in place: a placeholder first, patched once the content is written.
static std::size_t beginLength(Bytes& w) {
  // The returned offset points just past the placeholder; endLength patches the 4 bytes before it.
  putU32(w, 0);
  return w.size();
}
// The stored length counts only the bytes written after the length field, so it includes the count
// field but not the tag or the length field itself.
static Status endLength(Bytes& w, std::size_t start, const char* what) {
  std::size_t n = w.size() - start;
  if (auto s = fits32(n, what); !s) return s;
  for (int i = 0; i < 4; ++i) w[start - 4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return {};
}

// Layout: tag, length, count, then each key followed by its value. If an entry fails, |w| keeps
// the bytes written up to that point.
Status xpcEncodeDict(Bytes& w, const Dict& d) {
  if (auto s = fits32(d.size(), "dictionary count"); !s) return s;
  putU32(w, kXpcTagDict);
  std::size_t start = beginLength(w);
  putU32(w, static_cast<std::uint32_t>(d.size()));
  for (const auto& [k, v] : d) {
    if (auto s = xpcEncodeDictKey(w, k); !s) return s;
    if (auto s = xpcEncodeValue(w, v); !s) return s;
  }
  return endLength(w, start, "dictionary length");
}

// Scalars are a tag followed by a fixed-size payload: int64 is stored as its two's-complement bit
// pattern, and bool as a whole 32-bit word.
Status xpcEncodeValue(Bytes& w, const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      putU32(w, kXpcTagNull);
      return {};
    case Value::Type::int64:
      putU32(w, kXpcTagInt64);
      putU64(w, static_cast<std::uint64_t>(*v.get<std::int64_t>()));
      return {};
    case Value::Type::uint64:
      putU32(w, kXpcTagUint64);
      putU64(w, *v.get<std::uint64_t>());
      return {};
    case Value::Type::boolean:
      putU32(w, kXpcTagBool);
      putU32(w, *v.get<bool>() ? 1 : 0);
      return {};
    // The stored length includes the terminating NUL: "hi" is written as length 3, then h, i, NUL
    // and one padding byte.
    case Value::Type::string: {
      const auto& s = *v.get<std::string>();
      if (auto st = fits32(s.size() + 1, "string length"); !st) return st;
      putU32(w, kXpcTagString);
      putU32(w, static_cast<std::uint32_t>(s.size() + 1));
      w.insert(w.end(), s.begin(), s.end());
      w.push_back(0);
      w.insert(w.end(), padTo4(s.size() + 1), 0);
      return {};
    }
    // Unlike strings, data has no terminator; its length is the raw byte count, and padding
    // follows.
    case Value::Type::bytes: {
      const auto& b = *v.get<Bytes>();
      if (auto st = fits32(b.size(), "data length"); !st) return st;
      putU32(w, kXpcTagData);
      putU32(w, static_cast<std::uint32_t>(b.size()));
      w.insert(w.end(), b.begin(), b.end());
      w.insert(w.end(), padTo4(b.size()), 0);
      return {};
    }
    case Value::Type::array: {
      const auto& a = *v.get<Array>();
      if (auto st = fits32(a.size(), "array count"); !st) return st;
      putU32(w, kXpcTagArray);
      std::size_t start = beginLength(w);
      putU32(w, static_cast<std::uint32_t>(a.size()));
      for (const auto& item : a) {
        if (auto st = xpcEncodeValue(w, item); !st) return st;
      }
      return endLength(w, start, "array length");
    }
    case Value::Type::dict:
      return xpcEncodeDict(w, *v.get<Dict>());
    // Kinds of Value that have no case above, such as reals or dates, are refused.
    default:
      return errorf(ErrorKind::invalidArgument, "xpcEncode: cannot encode a value of type {}", typeName(v));
  }
}

// Without a body the message is exactly 24 bytes with a zero body length, and no object header is
// written.
Result<Bytes> xpcEncode(std::uint32_t flags, const Dict* body, std::uint64_t messageID) {
  Bytes out;
  putU32(out, kXpcMagic);
  putU32(out, flags);
  if (!body) {
    putU64(out, 0);
    putU64(out, messageID);
    return out;
  }
  putU64(out, 0);  // body length, patched below
  putU64(out, messageID);
  putU32(out, kXpcObjectMagic);
  putU32(out, kXpcVersion);
  if (auto s = xpcEncodeDict(out, *body); !s) return s.error();
  // The body length covers the object magic and version as well. For an empty dictionary: 8 + tag
  // 4 + length 4 + count 4 = 20, so the message is 44 bytes in all.
  const std::uint64_t bodyLength = out.size() - kXpcHeaderSize;
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(bodyLength >> (8 * i));
  return out;
}

// On failure the offset does not move, so a caller can report the error without the cursor having
// been partly advanced.
Result<std::span<const std::uint8_t>> XpcCursor::take(std::size_t n, const char* what) {
  if (remaining() < n) {
    return errorf(ErrorKind::unexpectedEndOfInput, "xpc: {} needs {} bytes, {} left", what, n, remaining());
  }
  auto s = data_.subspan(off_, n);
  off_ += n;
  return s;
}

Result<std::uint32_t> XpcCursor::u32(const char* what) {
  auto s = take(4, what);
  if (!s) return s.error();
  return getU32(s->data());
}

Result<std::uint64_t> XpcCursor::u64(const char* what) {
  auto s = take(8, what);
  if (!s) return s.error();
  return getU64(s->data());
}

// Reads one byte at a time until a NUL; if the bytes run out first, take's end-of-input error is
// returned. For "abcd" five bytes are read and 3 padding bytes are skipped.
Result<std::string> xpcDecodeDictKey(XpcCursor& r) {
  std::string key;
  for (;;) {
    auto b = r.take(1, "dictionary key");
    if (!b) return b.error();
    if ((*b)[0] == 0) break;
    key += static_cast<char>((*b)[0]);
  }
  if (auto s = r.skip(padTo4(key.size() + 1), "dictionary key padding"); !s) return s.error();
  return key;
}

Result<Value> xpcDecodeObject(XpcCursor& r, int depth) {
  auto tag = r.u32("object tag");
  if (!tag) return tag.error();
  switch (*tag) {
    case kXpcTagNull:
      return Value();
    // Four bytes are consumed, but only the first one decides the value.
    case kXpcTagBool: {
      auto b = r.take(4, "boolean");
      if (!b) return b.error();
      return Value((*b)[0] != 0);
    }
    case kXpcTagInt64: {
      auto v = r.u64("int64");
      if (!v) return v.error();
      return Value(static_cast<std::int64_t>(*v));
    }
    case kXpcTagUint64: {
      auto v = r.u64("uint64");
      if (!v) return v.error();
      return Value(*v);
    }
    case kXpcTagData:
    case kXpcTagString: {
      // Data and strings share one layout. The length is compared with what remains before take is
      // called, so an oversized length is reported as a protocol error rather than end of input.
      const bool isString = *tag == kXpcTagString;
      const char* what = isString ? "string" : "data";
      auto n = r.u32(isString ? "string length" : "data length");
      if (!n) return n.error();
      if (*n > r.remaining()) {
        return errorf(ErrorKind::protocol, "xpc: {} length {} exceeds the {} bytes left", what, *n,
                      r.remaining());
      }
      auto bytes = r.take(*n, what);
      if (!bytes) return bytes.error();
      if (auto s = r.skip(padTo4(*n), isString ? "string padding" : "data padding"); !s) return s.error();
      if (!isString) return Value(Bytes(bytes->begin(), bytes->end()));
      std::string text(bytes->begin(), bytes->end());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return Value(std::move(text));
    }
    case kXpcTagArray:
    case kXpcTagDict: {
      const bool isDict = *tag == kXpcTagDict;
      // The root is at depth 0, so at most kXpcMaxDepth levels of arrays and dictionaries are
      // accepted before this check fails.
      if (depth >= kXpcMaxDepth) {
        return errorf(ErrorKind::protocol, "xpc: objects nested deeper than {}", kXpcMaxDepth);
      }
      // The encoded byte length is skipped without being checked; parsing is driven by the count
      // alone.
      if (auto s = r.skip(4, isDict ? "dictionary length" : "array length"); !s) return s.error();
      auto count = r.u32(isDict ? "dictionary count" : "array count");
      if (!count) return count.error();
      // Each item takes at least 4 bytes, each entry at least 8 (key and tag).
      const std::size_t least = isDict ? 8 : 4;
      // Checked before reserve so a forged count cannot force a huge allocation. With 100 bytes
      // left, a dictionary count of 13 fails because 100 / 8 = 12.
      if (*count > r.remaining() / least) {
        return errorf(ErrorKind::protocol, "xpc: {} count {} exceeds the {} bytes left",
                      isDict ? "dictionary" : "array", *count, r.remaining());
      }
      if (!isDict) {
        Array a;
        a.reserve(*count);
        for (std::uint32_t i = 0; i < *count; ++i) {
          auto item = xpcDecodeObject(r, depth + 1);
          if (!item) return item.error();
          a.push_back(std::move(*item));
        }
        return Value(std::move(a));
      }
      Dict d;
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto key = xpcDecodeDictKey(r);
        if (!key) return key.error();
        auto val = xpcDecodeObject(r, depth + 1);
        if (!val) return val.error();
        // When a key is repeated, the later value replaces the earlier one.
        d.insert_or_assign(std::move(*key), std::move(*val));
      }
      return Value(std::move(d));
    }
    default:
      // The payload of an unknown tag is taken to be 8 bytes long.
      if (auto s = r.skip(8, "unknown object"); !s) return s.error();
      return Value();
  }
}

// Checks are made as soon as enough bytes exist for them: the magic once 4 bytes are in, the
// header once 24 are, and the object magic once 28 are, before the whole body has arrived. Any
// shortfall returns an empty XpcDecoded meaning "need more". The version word is never checked.
Result<XpcDecoded> xpcDecodeBytes(std::span<const std::uint8_t> in) {
  if (in.size() < 4) return XpcDecoded{};
  if (auto s = checkMagic(getU32(in.data())); !s) return s.error();
  if (in.size() < kXpcHeaderSize) return XpcDecoded{};
  Header h{getU32(in.data() + 4), getU64(in.data() + 8), getU64(in.data() + 16)};
  if (auto s = checkBodyLength(h.bodyLength); !s) return s.error();
  if (h.bodyLength == 0) return XpcDecoded{XpcMessage{h.flags, std::nullopt, h.messageID}, kXpcHeaderSize};
  if (in.size() >= kXpcHeaderSize + 4) {
    if (auto s = checkObjectMagic(getU32(in.data() + kXpcHeaderSize)); !s) return s.error();
  }
  if (in.size() - kXpcHeaderSize < h.bodyLength) return XpcDecoded{};
  // Skips the object magic and version; the root object spans the remaining bodyLength - 8 bytes.
  auto body = decodeRoot(in.subspan(kXpcHeaderSize + 8, h.bodyLength - 8));
  if (!body) return body.error();
  return XpcDecoded{XpcMessage{h.flags, std::move(*body), h.messageID}, kXpcHeaderSize + h.bodyLength};
}

// The magic is read on its own first, so a stream that is not XPC fails after 4 bytes instead of
// waiting for a full header.
Result<XpcMessage> xpcDecode(ByteReader& r) {
  std::array<std::uint8_t, kXpcHeaderSize> hdr;
  if (auto s = readExact(r, std::span<std::uint8_t>(hdr.data(), 4)); !s) {
    return Error::wrap("xpcDecode: read magic", s.error());
  }
  if (auto s = checkMagic(getU32(hdr.data())); !s) return s.error();
  if (auto s = readExact(r, std::span<std::uint8_t>(hdr.data() + 4, kXpcHeaderSize - 4)); !s) {
    return Error::wrap("xpcDecode: read header", s.error());
  }
  Header h{getU32(hdr.data() + 4), getU64(hdr.data() + 8), getU64(hdr.data() + 16)};
  if (auto s = checkBodyLength(h.bodyLength); !s) return s.error();
  XpcMessage m{h.flags, std::nullopt, h.messageID};
  if (h.bodyLength == 0) return m;
  std::array<std::uint8_t, 8> objHdr;
  if (auto s = readExact(r, objHdr); !s) return Error::wrap("xpcDecode: read object header", s.error());
  if (auto s = checkObjectMagic(getU32(objHdr.data())); !s) return s.error();
  Bytes object;
  // The length has already passed checkBodyLength at this point, so the buffer can grow to at most
  // kXpcMaxBody - 8 bytes.
  if (auto s = readPiecewise(r, object, h.bodyLength - 8); !s)
    return Error::wrap("xpcDecode: read body", s.error());
  auto body = decodeRoot(object);
  if (!body) return body.error();
  m.body = std::move(*body);
  return m;
}

}  // namespace corvane::rsd
