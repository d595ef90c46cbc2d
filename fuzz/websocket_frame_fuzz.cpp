// Decodes WebSocket frames from arbitrary bytes, frame after frame, with a small
// payload bound. Each decoded frame must: take the header size its second byte
// announces; unmask the same whether done at once or in two pieces; and, encoded
// again unmasked, decode to the same opcode and payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/websocket_frame.hpp"

using namespace corvane::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kMax = 1 << 16;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    auto r = decodeFrameHeader(in, kMax);
    if (!r || !*r) break;
    const FrameHeader& h = **r;
    if (h.headerSize != frameHeaderSize(in[1]) || h.length > kMax || h.headerSize > in.size()) std::abort();
    in = in.subspan(h.headerSize);
    if (h.length > in.size()) break;
    std::vector<std::uint8_t> whole(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(h.length));
    std::vector<std::uint8_t> pieces = whole;
    if (h.masked) {
      unmaskPayload(whole, h.mask);
      std::size_t cut = whole.empty() ? 0 : in[0] % whole.size();
      unmaskPayload(std::span(pieces).first(cut), h.mask, 0);
      unmaskPayload(std::span(pieces).subspan(cut), h.mask, cut);
      if (whole != pieces) std::abort();
    }
    std::string again = encodeFrame(h.opcode, whole);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(again.data()), again.size());
    auto back = decodeFrameHeader(bytes, kMax);
    if (!back || !*back) std::abort();
    const FrameHeader& b = **back;
    if (b.opcode != h.opcode || b.masked || b.length != whole.size() ||
        b.headerSize + b.length != again.size() ||
        (b.length && std::memcmp(bytes.data() + b.headerSize, whole.data(), b.length) != 0)) {
      std::abort();
    }
    in = in.subspan(h.length);
  }
  return 0;
}
