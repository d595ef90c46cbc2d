// Feeds arbitrary bytes to the GDB packet decoder, whole and one byte at a time, and
// checks that both ways agree and that a decoded payload re-encodes to a decodable packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gdb/gdb_packet.hpp"

using namespace corvane::gdb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto whole = gdbDecodePacket(in);
  GdbPacketDecoder dec;
  for (std::size_t i = 0; i < size; ++i) {
    auto r = dec.push(data[i]);
    if (!r || r->has_value()) {
      if (whole && r) {
        if (!whole->payload || *whole->payload != **r || whole->consumed != i + 1) std::abort();
        auto again = gdbEncodePacket(**r);
        auto back = gdbDecodePacket(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
        if (!back || !back->payload || *back->payload != **r) std::abort();
      }
      break;
    }
  }
  return 0;
}
