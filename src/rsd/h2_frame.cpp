/*
 * Encodes and decodes HTTP/2 frame bytes without any I/O: the 9-byte header, whole frames made of
 * a header plus payload, and SETTINGS payloads of 6-byte entries. The decoders read big-endian
 * fields from caller spans and copy payloads into frames they own, while the encoders build new
 * byte buffers. The stream ID's top bit is cleared both when decoding and when encoding.
 */
#include "rsd/h2_frame.hpp"

namespace corvane::rsd {

H2FrameHeader h2DecodeFrameHeader(std::span<const std::uint8_t, kH2FrameHeaderSize> in) {
  H2FrameHeader h;
  // Example: the bytes 00 00 06 04 00 00 00 00 00 decode to length 6, type SETTINGS, flags 0 and
  // stream 0.
  h.length = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
  h.type = in[3];
  h.flags = in[4];
  h.streamID =
      ((std::uint32_t{in[5]} << 24) | (std::uint32_t{in[6]} << 16) | (std::uint32_t{in[7]} << 8) | in[8]) &
      0x7fffffffu;
  return h;
}

std::array<std::uint8_t, kH2FrameHeaderSize> h2EncodeFrameHeader(std::uint32_t length, std::uint8_t type,
                                                                 std::uint8_t flags, std::uint32_t streamID) {
  streamID &= 0x7fffffffu;
  return {static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length),
          type,
          flags,
          static_cast<std::uint8_t>(streamID >> 24),
          static_cast<std::uint8_t>(streamID >> 16),
          static_cast<std::uint8_t>(streamID >> 8),
          static_cast<std::uint8_t>(streamID)};
}

Result<H2Decoded> h2DecodeFrame(std::span<const std::uint8_t> in, std::uint32_t maxLength) {
  if (in.size() < kH2FrameHeaderSize) return H2Decoded{};
  auto h = h2DecodeFrameHeader(in.first<kH2FrameHeaderSize>());
  // The length is checked before the payload is known to be present, so an oversized frame fails
  // as soon as its header arrives instead of after its payload is buffered.
  if (h.length > maxLength) {
    return errorf(ErrorKind::tooLarge, "h2: frame length {} exceeds {}", h.length, maxLength);
  }
  // A short buffer yields an empty H2Decoded (no frame, consumed 0), and the caller keeps its
  // bytes and retries once more have arrived.
  if (in.size() - kH2FrameHeaderSize < h.length) return H2Decoded{};
  H2Frame f{h.type, h.flags, h.streamID, {}};
  auto p = in.subspan(kH2FrameHeaderSize, h.length);
  f.payload.assign(p.begin(), p.end());
  return H2Decoded{std::move(f), kH2FrameHeaderSize + h.length};
}

Result<Bytes> h2EncodeFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t streamID,
                            std::span<const std::uint8_t> payload) {
  if (payload.size() > kH2MaxFrameLength) {
    return errorf(ErrorKind::invalidArgument, "h2: payload of {} bytes does not fit one frame",
                  payload.size());
  }
  auto h = h2EncodeFrameHeader(static_cast<std::uint32_t>(payload.size()), type, flags, streamID);
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes h2SettingsPayload(std::span<const H2Setting> entries) {
  Bytes out;
  // Example: id 3 with value 100 encodes as 00 03 00 00 00 64.
  out.reserve(entries.size() * 6);
  for (const auto& e : entries) {
    out.push_back(static_cast<std::uint8_t>(e.id >> 8));
    out.push_back(static_cast<std::uint8_t>(e.id));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(e.value >> shift));
  }
  return out;
}

Result<std::vector<H2Setting>> h2ParseSettings(std::span<const std::uint8_t> payload) {
  if (payload.size() % 6 != 0) {
    return errorf(ErrorKind::protocol, "h2: SETTINGS payload of {} bytes is not a multiple of 6",
                  payload.size());
  }
  std::vector<H2Setting> out;
  // Entries keep their wire order and duplicates are not merged; an empty payload gives an empty
  // list.
  for (std::size_t i = 0; i < payload.size(); i += 6) {
    out.push_back({static_cast<std::uint16_t>((payload[i] << 8) | payload[i + 1]),
                   (std::uint32_t{payload[i + 2]} << 24) | (std::uint32_t{payload[i + 3]} << 16) |
                       (std::uint32_t{payload[i + 4]} << 8) | payload[i + 5]});
  }
  return out;
}

}  // namespace corvane::rsd
