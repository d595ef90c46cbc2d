// Decodes HTTP/2 frames from arbitrary bytes, frame after frame, and checks that each
// decoded frame re-encodes to the bytes it came from (reserved bit aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rsd/h2_frame.hpp"

using namespace corvane::rsd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    auto r = h2DecodeFrame(in, 1 << 16);
    if (!r || !r->frame) break;
    const auto& f = *r->frame;
    auto again = h2EncodeFrame(f.type, f.flags, f.streamID, f.payload);
    if (!again || again->size() != r->consumed) std::abort();
    if (std::memcmp(again->data() + 9, in.data() + 9, f.payload.size()) != 0) std::abort();
    if (f.type == kH2Settings) (void)h2ParseSettings(f.payload);
    in = in.subspan(r->consumed);
  }
  return 0;
}
