// The framing of lockdownd and the services it starts: a 4-byte big-endian body
// length, then a property-list body. Pure functions over bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/value.hpp"

namespace corvane {

inline constexpr std::size_t kServiceLengthSize = 4;
// Largest body we accept. installation_proxy sends its app list in batches of a
// few dozen entries; a declared length beyond this is refused before any memory
// is reserved for it.
inline constexpr std::uint32_t kServiceMaxBodyLength = 16u << 20;

using ServiceLengthBytes = std::array<std::uint8_t, kServiceLengthSize>;

// The 4-byte prefix for a body of |bodyLength| bytes; fails beyond 32 bits.
Result<ServiceLengthBytes> encodeServiceLength(std::size_t bodyLength);

// The body length a prefix declares (|bytes| holds at least 4 bytes). A length
// beyond |maxLength| fails with an ErrorKind::tooLarge error.
Result<std::uint32_t> decodeServiceLength(std::span<const std::uint8_t> bytes,
                                          std::uint32_t maxLength = kServiceMaxBodyLength);

struct ServiceFrame {
  Bytes body;
  Dict message;
  std::size_t consumed = 0;  // prefix and body
};

// Decodes one frame from the front of |data|: std::nullopt while the frame is
// incomplete ("need more"); an error for a length beyond the bound or a body that
// is no property-list dictionary.
Result<std::optional<ServiceFrame>> decodeServiceFrame(std::span<const std::uint8_t> data,
                                                       std::uint32_t maxLength = kServiceMaxBodyLength);

// Prefix and XML body of |message|, as they go out in two writes.
struct ServiceEncoded {
  ServiceLengthBytes length;
  std::string body;
};
Result<ServiceEncoded> encodeServiceMessage(const Dict& message);

}  // namespace corvane
