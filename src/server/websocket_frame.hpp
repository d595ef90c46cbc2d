// WebSocket base framing (RFC 6455): pure functions over bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/value.hpp"

namespace corvane::server {

inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;

// Largest payload accepted in one received frame: a disk image may cross a relay
// in one message.
inline constexpr std::uint64_t kMaxFramePayload = 512ull << 20;

// What precedes a frame's payload.
struct FrameHeader {
  std::uint8_t opcode = 0;  // low 4 bits of byte 0 (FIN and RSV bits are ignored)
  bool masked = false;
  std::uint8_t mask[4] = {};
  std::uint64_t length = 0;    // payload length
  std::size_t headerSize = 0;  // bytes of |data| the header took
};

// Bytes a header needs given its first two bytes: 2, plus 2 or 8 for the extended
// length, plus 4 for the masking key.
std::size_t frameHeaderSize(std::uint8_t byte1);

// Decodes a frame header from the start of |data|: the header, std::nullopt when
// more bytes are needed, or an error when the declared length exceeds |maxPayload|.
Result<std::optional<FrameHeader>> decodeFrameHeader(std::span<const std::uint8_t> data,
                                                     std::uint64_t maxPayload = kMaxFramePayload);

// XORs |payload| with |mask|, |offset| being the index of payload[0] within the whole payload.
void unmaskPayload(std::span<std::uint8_t> payload, const std::uint8_t mask[4], std::uint64_t offset = 0);

// One unmasked frame with FIN set: byte 0 = 0x80 | opcode, the shortest length code, the payload.
std::string encodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload);
// The same frame written over |out|, whose storage is reused.
void encodeFrameInto(std::string& out, std::uint8_t opcode, std::span<const std::uint8_t> payload);

// The Sec-WebSocket-Accept value for |key|: Base64 of SHA-1(key + the protocol GUID).
std::string websocketAccept(std::string_view key);

}  // namespace corvane::server
