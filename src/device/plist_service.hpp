// plistServiceClient: length-prefixed property-list messages over a connection,
// as lockdownd and the services it starts speak them.
#pragma once

#include "core/value.hpp"
#include "net/conn.hpp"

namespace corvane {

class plistServiceClient {
 public:
  plistServiceClient() = default;
  explicit plistServiceClient(net::ConnPtr c) : conn(std::move(c)) {}

  // Writes the 4-byte big-endian length in one write and the XML body in a
  // second. Encoding and write errors are returned as they are.
  Status send(const Dict& message);
  // Reads one message. A declared length beyond kServiceMaxBodyLength fails
  // before any memory is reserved; read and decode errors are returned as they are.
  Result<Dict> recv();

  // The connection the messages travel on: plain, or TLS after an upgrade.
  // The client owns it; move it out to hand it on.
  net::ConnPtr conn;
};

// The same framing over a connection the caller keeps.
Status sendServiceMessage(net::Conn& conn, const Dict& message);
Result<Dict> recvServiceMessage(net::Conn& conn);

}  // namespace corvane
