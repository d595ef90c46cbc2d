/*
 * Implements GDB packet framing without I/O: gdbEncodePacket and buildArgvPacket build outgoing
 * text, GdbPacketDecoder is a three-phase byte-at-a-time state machine whose phase and partial
 * payload persist between push calls, and gdbDecodePacket runs a fresh decoder over a buffer.
 * quoteByte renders single bytes for error messages.
 */
#include "gdb/gdb_packet.hpp"

#include <fmt/format.h>

namespace corvane::gdb {

std::uint8_t gdbChecksum(std::string_view payload) {
  unsigned sum = 0;
  // Bytes are summed as unsigned char so values above 0x7f add positively: for "OK", 0x4f + 0x4b =
  // 0x9a, framed as "$OK#9a".
  for (unsigned char c : payload) sum += c;
  return static_cast<std::uint8_t>(sum & 0xff);
}

std::string gdbEncodePacket(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  out += '$';
  out += payload;
  out += fmt::format("#{:02x}", gdbChecksum(payload));
  return out;
}

// Each byte becomes two hex digits, high nibble first: "/a" gives "2f61", so the packet is
// "A4,0,2f61".
std::string buildArgvPacket(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(path.size() * 2);
  for (unsigned char c : path) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xf];
  }
  return fmt::format("A{},0,{}", hex.size(), hex);
}

void GdbPacketDecoder::reset() {
  phase_ = Phase::start;
  payload_.clear();
  checksumChars_ = 0;
}

Result<std::optional<std::string>> GdbPacketDecoder::push(std::uint8_t byte) {
  switch (phase_) {
    case Phase::start:
      if (byte == '$') phase_ = Phase::payload;
      return std::optional<std::string>();
    case Phase::payload:
      if (byte == '#') {
        phase_ = Phase::checksum;
        checksumChars_ = 0;
        return std::optional<std::string>();
      }
      // Checked before appending, so a payload of exactly kGdbMaxPayload bytes is accepted and the
      // next byte fails; the reset leaves the decoder reusable.
      if (payload_.size() >= kGdbMaxPayload) {
        reset();
        return errorf(ErrorKind::tooLarge, "packet payload exceeds {} bytes", kGdbMaxPayload);
      }
      payload_ += static_cast<char>(byte);
      return std::optional<std::string>();
    case Phase::checksum:
      // The first checksum character is only counted; the second completes the packet, e.g. after
      // "$OK#" the byte '9' returns nullopt and 'a' returns "OK".
      if (++checksumChars_ < 2) return std::optional<std::string>();
      std::string done = std::move(payload_);
      reset();
      return std::optional<std::string>(std::move(done));
  }
  return std::optional<std::string>();
}

Result<GdbDecoded> gdbDecodePacket(std::span<const std::uint8_t> in) {
  GdbPacketDecoder dec;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto r = dec.push(in[i]);
    if (!r) return std::move(r).error();
    // consumed counts every byte through the second checksum character, junk before "$" included:
    // "xx$OK#9a+" gives 8.
    if (r->has_value()) return GdbDecoded{std::move(**r), i + 1};
  }
  return GdbDecoded{};
}

std::string quoteByte(std::uint8_t b) {
  switch (b) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (b < 0x20 || b == 0x7f) return fmt::format("'\\x{:02x}'", b);
  if (b < 0x80) return fmt::format("'{}'", static_cast<char>(b));
  // The byte as the code point U+0080..U+00FF: control and non-graphic ones escaped,
  // the rest written as UTF-8.
  if (b <= 0xa0 || b == 0xad) return fmt::format("'\\u{:04x}'", b);
  std::string s = "'";
  // Two-byte UTF-8 encoding: 0xe9 gives 0xc3 0xa9.
  s += static_cast<char>(0xc0 | (b >> 6));
  s += static_cast<char>(0x80 | (b & 0x3f));
  s += '\'';
  return s;
}

}  // namespace corvane::gdb
