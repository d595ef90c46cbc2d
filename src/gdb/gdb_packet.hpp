// GDB remote serial protocol packets: framing, checksum, the argument packet, and an
// incremental decoder. Pure functions over bytes; no I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::gdb {

// Largest payload the decoder accepts. debugserver's replies to the packets this system
// sends are a few hundred bytes; a peer that streams payload bytes without ever sending
// "#" is cut off here rather than growing the buffer without end.
inline constexpr std::size_t kGdbMaxPayload = 1 << 20;

// Sum of the payload's bytes modulo 256.
std::uint8_t gdbChecksum(std::string_view payload);

// "$" payload "#" and the checksum as two lower-case hex digits. No byte is escaped.
std::string gdbEncodePacket(std::string_view payload);

// The "A" packet that sets argument 0 to |path|: "A<len>,0,<hex>", <len> being the
// length of the hex text.
std::string buildArgvPacket(std::string_view path);

// Incremental packet decoder. Bytes before "$" are dropped, the payload runs to "#",
// and the two characters after "#" end the packet (they are not verified). Escapes and
// run-length encoding are returned unexpanded.
class GdbPacketDecoder {
 public:
  enum class Phase { start, payload, checksum };

  // Takes one byte. Returns the payload when this byte completed a packet (the decoder
  // is then ready for the next one), nullopt when more bytes are needed, or an error of
  // kind tooLarge when the payload passes kGdbMaxPayload.
  Result<std::optional<std::string>> push(std::uint8_t byte);

  // Where the decoder is: waiting for "$", inside the payload, or reading the checksum.
  Phase phase() const { return phase_; }
  void reset();

 private:
  Phase phase_ = Phase::start;
  std::string payload_;
  int checksumChars_ = 0;
};

// Outcome of decoding from a byte span.
struct GdbDecoded {
  std::optional<std::string> payload;  // nullopt: need more bytes
  std::size_t consumed = 0;            // bytes that belong to the packet (and the junk before it)
};

// Decodes the first packet in |in|. When the span holds no whole packet, payload is
// nullopt and consumed is 0. Fails only when the payload passes kGdbMaxPayload.
Result<GdbDecoded> gdbDecodePacket(std::span<const std::uint8_t> in);

// A byte as Go's %q shows a single character: '-', '\n', '\x00', '\u0080'.
std::string quoteByte(std::uint8_t b);

}  // namespace corvane::gdb
