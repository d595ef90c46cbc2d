/*
 * Runs blocking GDB remote-protocol exchanges over a Conn: gdbReadPacket feeds bytes one at a time
 * to a GdbPacketDecoder until it yields a payload, and gdbSendCommand frames a command, optionally
 * waits for the '+' acknowledgement, then reads the reply through gdbReadPacket.
 */
#include "gdb/gdb_client.hpp"

#include <cstdint>

#include "gdb/gdb_packet.hpp"

namespace corvane::gdb {

namespace {

// One byte per read, so no byte beyond the packet's last checksum character is taken from the
// connection.
Result<std::uint8_t> readByte(net::Conn& conn) {
  std::uint8_t b = 0;
  auto n = conn.read(std::span<std::uint8_t>(&b, 1));
  if (!n) return std::move(n).error();
  return b;
}

const char* phasePrefix(GdbPacketDecoder::Phase p) {
  switch (p) {
    case GdbPacketDecoder::Phase::start:
      return "reading packet start";
    case GdbPacketDecoder::Phase::payload:
      return "reading packet payload";
    case GdbPacketDecoder::Phase::checksum:
      return "reading packet checksum";
  }
  return "reading packet";
}

}  // namespace

Result<std::string> gdbReadPacket(net::Conn& conn, std::chrono::nanoseconds limit) {
  conn.setReadDeadline(net::after(limit));
  GdbPacketDecoder dec;
  for (;;) {
    // The phase is taken before the byte is read so an error names the step that was waiting, e.g.
    // a timeout after "$" is reported as "reading packet payload".
    auto phase = dec.phase();
    auto b = readByte(conn);
    if (!b) return Error::wrap(phasePrefix(phase), b.error());
    auto r = dec.push(*b);
    if (!r) return Error::wrap(phasePrefix(phase), r.error());
    if (r->has_value()) return std::move(**r);
  }
}

Result<std::string> gdbSendCommand(net::Conn& conn, std::string_view payload, bool ack,
                                   std::chrono::nanoseconds limit) {
  if (auto w = conn.write(gdbEncodePacket(payload)); !w) {
    return Error::wrap(fmt::format("sending {}", payload), w.error());
  }
  if (ack) {
    conn.setReadDeadline(net::after(limit));
    auto b = readByte(conn);
    if (!b) return Error::wrap(fmt::format("reading ack for {}", payload), b.error());
    if (*b != '+') {
      return errorf(ErrorKind::protocol, "expected '+' ack for {}, got {}", payload, quoteByte(*b));
    }
  }
  auto reply = gdbReadPacket(conn, limit);
  if (!reply) return Error::wrap(fmt::format("reading response for {}", payload), reply.error());
  if (ack) (void)conn.write(std::string_view("+"));
  return reply;
}

}  // namespace corvane::gdb
