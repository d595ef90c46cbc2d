// The usbmuxd packet: a 16-byte little-endian header (length, version, message
// type, tag) followed by a property-list body. Pure functions over bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/value.hpp"

namespace corvane {

inline constexpr std::size_t kMuxHeaderSize = 16;
inline constexpr std::uint32_t kMuxVersion = 1;
inline constexpr std::uint32_t kMuxTypePlist = 8;
// Largest packet we accept. A device list or a pair record is a few kilobytes;
// anything near this is a broken or hostile peer, and no memory is reserved for it.
inline constexpr std::uint32_t kMuxMaxPacketLength = 16u << 20;

struct MuxHeader {
  std::uint32_t length = 0;  // the whole packet, header included
  std::uint32_t version = kMuxVersion;
  std::uint32_t type = kMuxTypePlist;
  std::uint32_t tag = 0;
};

using MuxHeaderBytes = std::array<std::uint8_t, kMuxHeaderSize>;

// The header of a property-list message whose body is |bodyLength| bytes long.
// Fails when the packet would not fit the 32-bit length field.
Result<MuxHeaderBytes> encodeMuxHeader(std::size_t bodyLength, std::uint32_t tag);

// Reads the four header fields of |bytes| (at least 16 bytes) and checks the
// length: below 16 fails with "invalid usbmuxd plist length %d", above
// |maxLength| with an ErrorKind::tooLarge error. Version, type and tag are not checked.
Result<MuxHeader> decodeMuxHeader(std::span<const std::uint8_t> bytes,
                                  std::uint32_t maxLength = kMuxMaxPacketLength);

// A whole packet: its header fields, its raw body and the body's dictionary.
struct MuxPacket {
  MuxHeader header;
  Bytes body;
  Dict message;
  std::size_t consumed = 0;  // bytes of the input the packet took
};

// Decodes one packet from the front of |data|. std::nullopt means |data| holds
// only part of a packet so far ("need more", never an error); a bad length or a
// body that is no property-list dictionary is an error.
Result<std::optional<MuxPacket>> decodeMuxPacket(std::span<const std::uint8_t> data,
                                                 std::uint32_t maxLength = kMuxMaxPacketLength);

// Header and XML body of a message, as they go out in two writes.
struct MuxEncoded {
  MuxHeaderBytes header;
  std::string body;
};
Result<MuxEncoded> encodeMuxMessage(std::uint32_t tag, const Dict& message);

}  // namespace corvane
