#include "net/conn.hpp"

namespace corvane::net {

Status readFull(Conn& conn, std::span<std::uint8_t> buf) {
  // A Conn returns at least one byte or an error; give up on one that keeps returning nothing.
  constexpr int kMaxEmptyReads = 100;
  size_t got = 0;
  int emptyReads = 0;
  while (got < buf.size()) {
    auto n = conn.read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().kind() == ErrorKind::endOfInput) {
        return Error("unexpected EOF", ErrorKind::unexpectedEndOfInput);
      }
      return std::move(n).error();
    }
    if (*n == 0) {
      if (++emptyReads >= kMaxEmptyReads) {
        return Error("multiple Read calls return no data or error", ErrorKind::io);
      }
      continue;
    }
    emptyReads = 0;
    got += *n;
  }
  return {};
}

}  // namespace corvane::net
