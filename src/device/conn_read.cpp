/*
 * Reads a body of declared length in rounds of at most 64 KiB, so the buffer grows only as far as
 * bytes actually arrive.
 */
#include "device/conn_read.hpp"

#include <algorithm>

namespace corvane {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

Result<Bytes> readBody(net::Conn& conn, std::size_t n) {
  Bytes out;
  while (out.size() < n) {
    std::size_t start = out.size();
    out.resize(start + std::min(kChunk, n - start));
    auto st = net::readFull(conn, std::span<std::uint8_t>(out.data() + start, out.size() - start));
    if (!st) {
      // start counts only bytes from finished rounds, so an end inside the first chunk is returned
      // just as readFull reported it.
      if (start > 0 && st.error().kind() == ErrorKind::endOfInput) {
        return Error("unexpected EOF", ErrorKind::unexpectedEndOfInput);
      }
      return st.error();
    }
  }
  return out;
}

}  // namespace corvane
