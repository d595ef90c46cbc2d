// The small blocking GDB remote serial protocol client used to drive debugserver.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/conn.hpp"

namespace corvane::gdb {

// Reads one packet from |conn| and returns its payload as received. The read deadline is
// set to now + |limit| for the whole packet and stays on the connection afterwards.
// Bytes before "$" are dropped; the checksum is read but not verified; no acknowledgement
// is sent; no byte after the two checksum characters is taken from |conn|.
// Errors: "reading packet start: %w", "reading packet payload: %w",
// "reading packet checksum: %w" wrapping the connection's error (a passed deadline is
// ErrorKind::timeout).
Result<std::string> gdbReadPacket(net::Conn& conn, std::chrono::nanoseconds limit);

// Sends |payload| framed in one write, then (with |ack|) expects a "+" within |limit|,
// reads the first packet that follows as the reply, and (with |ack|) acknowledges it with
// "+" (a failure of that write is ignored). Returns the reply payload.
// Errors: "sending %s: %w", "reading ack for %s: %w", "expected '+' ack for %s, got %q",
// "reading response for %s: %w".
Result<std::string> gdbSendCommand(net::Conn& conn, std::string_view payload, bool ack,
                                   std::chrono::nanoseconds limit);

}  // namespace corvane::gdb
