/*
 * Builds and parses usbmuxd packets over byte buffers: a 16-byte header of four little-endian
 * 32-bit fields followed by a property-list dictionary. encodeMuxMessage serializes the dictionary
 * to XML first and then builds a header sized for that body. decodeMuxPacket checks the header
 * through decodeMuxHeader before it looks at the body, so a bad or oversized length is rejected
 * before any body bytes are copied. No I/O and no shared state.
 */
#include "device/usbmuxd_packet.hpp"

#include <limits>

#include "core/plist.hpp"

namespace corvane {

namespace {

// Stores |v| least significant byte first: 0x12345678 becomes the bytes 78 56 34 12.
void putLE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Inverse of putLE32; each byte is widened to 32 bits before shifting so the top byte cannot be
// lost.
std::uint32_t getLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

Result<MuxHeaderBytes> encodeMuxHeader(std::size_t bodyLength, std::uint32_t tag) {
  // Written as a subtraction so the check itself cannot overflow; the length field holds body plus
  // header, so a 100-byte body gives 116.
  if (bodyLength > std::numeric_limits<std::uint32_t>::max() - kMuxHeaderSize) {
    return errorf(ErrorKind::tooLarge, "usbmuxd message body of {} bytes does not fit a packet", bodyLength);
  }
  MuxHeaderBytes h{};
  putLE32(h.data(), static_cast<std::uint32_t>(bodyLength + kMuxHeaderSize));
  putLE32(h.data() + 4, kMuxVersion);
  putLE32(h.data() + 8, kMuxTypePlist);
  putLE32(h.data() + 12, tag);
  return h;
}

Result<MuxHeader> decodeMuxHeader(std::span<const std::uint8_t> bytes, std::uint32_t maxLength) {
  if (bytes.size() < kMuxHeaderSize) {
    return errorf(ErrorKind::invalidArgument, "usbmuxd header needs {} bytes, got {}", kMuxHeaderSize,
                  bytes.size());
  }
  MuxHeader h;
  h.length = getLE32(bytes.data());
  h.version = getLE32(bytes.data() + 4);
  h.type = getLE32(bytes.data() + 8);
  h.tag = getLE32(bytes.data() + 12);
  if (h.length < kMuxHeaderSize) {
    return errorf(ErrorKind::protocol, "invalid usbmuxd plist length {}", h.length);
  }
  if (h.length > maxLength) {
    return errorf(ErrorKind::tooLarge, "usbmuxd packet length {} exceeds the limit of {} bytes", h.length,
                  maxLength);
  }
  return h;
}

Result<std::optional<MuxPacket>> decodeMuxPacket(std::span<const std::uint8_t> data,
                                                 std::uint32_t maxLength) {
  // Fewer than 16 bytes cannot hold a header yet, so this is "need more" rather than an error.
  if (data.size() < kMuxHeaderSize) return std::optional<MuxPacket>();
  auto header = decodeMuxHeader(data, maxLength);
  if (!header) return header.error();
  // The length is validated first, so an oversized declaration fails at once instead of waiting
  // for bytes: with maxLength 1000, a header declaring 40 with 30 bytes present returns nullopt,
  // one declaring 2000 fails.
  if (data.size() < header->length) return std::optional<MuxPacket>();
  auto body = data.subspan(kMuxHeaderSize, header->length - kMuxHeaderSize);
  auto message = decodePlistDict(body);
  if (!message) return message.error();
  MuxPacket p;
  p.header = *header;
  p.body.assign(body.begin(), body.end());
  p.message = std::move(*message);
  // consumed lets the caller drop exactly this packet and keep any bytes that follow it.
  p.consumed = header->length;
  return std::optional<MuxPacket>(std::move(p));
}

Result<MuxEncoded> encodeMuxMessage(std::uint32_t tag, const Dict& message) {
  auto body = encodePlistXML(Value(message));
  if (!body) return body.error();
  auto header = encodeMuxHeader(body->size(), tag);
  if (!header) return header.error();
  return MuxEncoded{*header, std::move(*body)};
}

}  // namespace corvane
