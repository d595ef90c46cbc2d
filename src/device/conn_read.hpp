// Reading a body of a declared length from a connection, growing the buffer as
// the bytes arrive instead of reserving the whole declared length up front.
#pragma once

#include <cstddef>

#include "core/value.hpp"
#include "net/conn.hpp"

namespace corvane {

// Reads exactly |n| bytes. A stream that ends before the first byte gives the
// connection's end-of-input error ("EOF"); one that ends later gives
// ErrorKind::unexpectedEndOfInput ("unexpected EOF"). Other read errors are returned as they are.
Result<Bytes> readBody(net::Conn& conn, std::size_t n);

}  // namespace corvane
