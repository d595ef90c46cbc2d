/*
 * Encodes and decodes the lockdownd frame: a big-endian 32-bit length, then an XML property-list
 * body. encodeServiceMessage serialises the message and builds the prefix from the body size.
 * decodeServiceLength reads a prefix and enforces the bound, and decodeServiceFrame uses it to
 * take one complete frame from the front of a buffer that a caller keeps filling.
 */
#include "device/service_frame.hpp"

#include <limits>

#include "core/plist.hpp"

namespace corvane {

Result<ServiceLengthBytes> encodeServiceLength(std::size_t bodyLength) {
  if (bodyLength > std::numeric_limits<std::uint32_t>::max()) {
    return errorf(ErrorKind::tooLarge, "service message body of {} bytes does not fit its length prefix",
                  bodyLength);
  }
  auto n = static_cast<std::uint32_t>(bodyLength);
  // Example: a 300-byte body gives the prefix bytes 00 00 01 2C, most significant first.
  return ServiceLengthBytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Result<std::uint32_t> decodeServiceLength(std::span<const std::uint8_t> bytes, std::uint32_t maxLength) {
  if (bytes.size() < kServiceLengthSize) {
    return errorf(ErrorKind::invalidArgument, "service length prefix needs {} bytes, got {}",
                  kServiceLengthSize, bytes.size());
  }
  std::uint32_t n = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                    std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
  if (n > maxLength) {
    return errorf(ErrorKind::tooLarge, "service message length {} exceeds the limit of {} bytes", n,
                  maxLength);
  }
  return n;
}

Result<std::optional<ServiceFrame>> decodeServiceFrame(std::span<const std::uint8_t> data,
                                                       std::uint32_t maxLength) {
  if (data.size() < kServiceLengthSize) return std::optional<ServiceFrame>();
  auto length = decodeServiceLength(data, maxLength);
  if (!length) return length.error();
  // The size check above keeps this subtraction from wrapping, and comparing against the remaining
  // bytes avoids adding anything to the declared length.
  if (data.size() - kServiceLengthSize < *length) return std::optional<ServiceFrame>();
  auto body = data.subspan(kServiceLengthSize, *length);
  auto message = decodePlistDict(body);
  if (!message) return message.error();
  ServiceFrame f;
  f.body.assign(body.begin(), body.end());
  f.message = std::move(*message);
  // Example: a prefix that declares 300 gives consumed = 304, the offset where the next frame
  // begins in data.
  f.consumed = kServiceLengthSize + *length;
  return std::optional<ServiceFrame>(std::move(f));
}

Result<ServiceEncoded> encodeServiceMessage(const Dict& message) {
  auto body = encodePlistXML(Value(message));
  if (!body) return body.error();
  auto length = encodeServiceLength(body->size());
  if (!length) return length.error();
  return ServiceEncoded{*length, std::move(*body)};
}

}  // namespace corvane
