// Decodes XPC messages from arbitrary bytes, through the span decoder and a byte reader,
// checks both agree, and that a decoded body re-encodes and decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rsd/xpc.hpp"

using namespace corvane::rsd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto b = xpcDecodeBytes(in);
  SpanReader r(in);
  auto m = xpcDecode(r);
  if (b && b->message) {
    if (!m) std::abort();
    if (m->body != b->message->body || m->flags != b->message->flags) std::abort();
    const corvane::Dict* body = m->body ? &*m->body : nullptr;
    auto enc = xpcEncode(m->flags, body, m->messageID);
    if (!enc) std::abort();  // everything the decoder yields is encodable
    auto back = xpcDecodeBytes(*enc);
    if (!back || !back->message || back->message->body != m->body) std::abort();
  }
  return 0;
}
