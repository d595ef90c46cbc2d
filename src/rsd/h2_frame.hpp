// HTTP/2 frames (RFC 9113 section 4.1): the 9-byte header, whole frames and SETTINGS
// payloads. Pure functions over bytes; the connection that uses them is h2_connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "core/value.hpp"

namespace corvane::rsd {

inline constexpr std::uint8_t kH2Data = 0x0;
inline constexpr std::uint8_t kH2Headers = 0x1;
inline constexpr std::uint8_t kH2Priority = 0x2;
inline constexpr std::uint8_t kH2RstStream = 0x3;
inline constexpr std::uint8_t kH2Settings = 0x4;
inline constexpr std::uint8_t kH2PushPromise = 0x5;
inline constexpr std::uint8_t kH2Ping = 0x6;
inline constexpr std::uint8_t kH2Goaway = 0x7;
inline constexpr std::uint8_t kH2WindowUpdate = 0x8;

inline constexpr std::uint8_t kH2FlagAck = 0x1;
inline constexpr std::uint8_t kH2FlagEndHeaders = 0x4;

inline constexpr std::size_t kH2FrameHeaderSize = 9;
// The 24-bit length field's maximum; every such length is accepted.
inline constexpr std::uint32_t kH2MaxFrameLength = 0xFFFFFF;

// The client connection preface.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct H2FrameHeader {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t streamID = 0;  // reserved bit cleared
};

struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t streamID = 0;
  Bytes payload;
};

struct H2Setting {
  std::uint16_t id = 0;
  std::uint32_t value = 0;
};

H2FrameHeader h2DecodeFrameHeader(std::span<const std::uint8_t, kH2FrameHeaderSize> in);
// The header with the reserved bit clear. |length| must fit 24 bits.
std::array<std::uint8_t, kH2FrameHeaderSize> h2EncodeFrameHeader(std::uint32_t length, std::uint8_t type,
                                                                 std::uint8_t flags, std::uint32_t streamID);

// Outcome of decoding one frame from a span.
struct H2Decoded {
  std::optional<H2Frame> frame;  // nullopt: need more bytes
  std::size_t consumed = 0;      // header plus payload when a frame was decoded
};

// Decodes the first frame in |in|. "Need more" is not an error; a declared length above
// |maxLength| fails with ErrorKind::tooLarge before any payload is taken.
Result<H2Decoded> h2DecodeFrame(std::span<const std::uint8_t> in,
                                std::uint32_t maxLength = kH2MaxFrameLength);

// A whole frame. Fails (invalidArgument) when the payload does not fit the 24-bit length.
Result<Bytes> h2EncodeFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t streamID,
                            std::span<const std::uint8_t> payload);

// The SETTINGS payload: each entry as a 16-bit identifier and a 32-bit value, big-endian.
Bytes h2SettingsPayload(std::span<const H2Setting> entries);
// Parses a SETTINGS payload; fails when its length is not a multiple of 6.
Result<std::vector<H2Setting>> h2ParseSettings(std::span<const std::uint8_t> payload);

}  // namespace corvane::rsd
