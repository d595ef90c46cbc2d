/*
 * Encodes and decodes WebSocket frame headers, masks, whole unmasked frames and the handshake
 * accept value, all without I/O. A reader calls frameHeaderSize on the second byte to learn how
 * many bytes to collect, then decodeFrameHeader to parse them and enforce the payload limit, and
 * unmaskPayload on the payload that follows. encodeFrameInto builds outgoing frames into reusable
 * storage, and encodeFrame wraps it.
 */
#include "server/websocket_frame.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace corvane::server {

std::size_t frameHeaderSize(std::uint8_t byte1) {
  std::size_t n = 2;
  std::uint8_t code = byte1 & 0x7f;
  if (code == 126) n += 2;
  if (code == 127) n += 8;
  // For example, byte1 0xFE (masked, code 126) gives 2 + 2 + 4 = 8 bytes.
  if (byte1 & 0x80) n += 4;
  return n;
}

Result<std::optional<FrameHeader>> decodeFrameHeader(std::span<const std::uint8_t> data,
                                                     std::uint64_t maxPayload) {
  if (data.size() < 2) return std::optional<FrameHeader>();
  std::size_t need = frameHeaderSize(data[1]);
  if (data.size() < need) return std::optional<FrameHeader>();
  FrameHeader h;
  h.opcode = data[0] & 0x0f;
  h.masked = (data[1] & 0x80) != 0;
  std::uint8_t code = data[1] & 0x7f;
  std::size_t pos = 2;
  if (code < 126) {
    h.length = code;
  } else {
    std::size_t width = code == 126 ? 2 : 8;
    // The extended length is big-endian: for code 126 the bytes 0x01 0x00 give 256.
    for (std::size_t i = 0; i < width; ++i) h.length = (h.length << 8) | data[pos + i];
    pos += width;
  }
  if (h.masked) {
    for (int i = 0; i < 4; ++i) h.mask[i] = data[pos + i];
    pos += 4;
  }
  h.headerSize = pos;
  // The limit is checked after the whole header is parsed, so headerSize is set even for a
  // rejected frame.
  if (h.length > maxPayload) {
    return errorf(ErrorKind::tooLarge, "websocket: frame payload of {} bytes exceeds the limit of {} bytes",
                  h.length, maxPayload);
  }
  return std::optional<FrameHeader>(h);
}

void unmaskPayload(std::span<std::uint8_t> payload, const std::uint8_t mask[4], std::uint64_t offset) {
  // The key repeats every four bytes; with offset 5, payload[0] uses mask[1].
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[(offset + i) & 3];
}

std::string encodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::string out;
  encodeFrameInto(out, opcode, payload);
  return out;
}

void encodeFrameInto(std::string& out, std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  out.clear();
  // Ten bytes covers the largest header an unmasked frame can have: 2 plus an 8-byte length.
  out.reserve(payload.size() + 10);
  out += static_cast<char>(0x80 | opcode);
  std::uint64_t n = payload.size();
  if (n <= 125) {
    // A 200-byte payload instead takes the next branch: 0x7E, 0x00, 0xC8.
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

std::string websocketAccept(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // 20 digest bytes need 28 Base64 characters, plus one for the terminating NUL that
  // EVP_EncodeBlock writes; n is 28.
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

}  // namespace corvane::server
