/*
 * Puts the service framing around a net::Conn. Sending encodes the message and writes the prefix,
 * then the body. Receiving reads exactly the 4-byte prefix, checks it against the default bound,
 * reads that many body bytes and decodes a dictionary.
 */
#include "device/plist_service.hpp"

#include "core/plist.hpp"
#include "device/conn_read.hpp"
#include "device/service_frame.hpp"

namespace corvane {

Status sendServiceMessage(net::Conn& conn, const Dict& message) {
  auto encoded = encodeServiceMessage(message);
  if (!encoded) return encoded.error();
  if (auto st = conn.write(std::span<const std::uint8_t>(encoded->length)); !st) return st;
  return conn.write(std::string_view(encoded->body));
}

Result<Dict> recvServiceMessage(net::Conn& conn) {
  ServiceLengthBytes prefix{};
  if (auto st = net::readFull(conn, prefix); !st) return st.error();
  auto length = decodeServiceLength(prefix);
  if (!length) return length.error();
  auto body = readBody(conn, *length);
  if (!body) return body.error();
  return decodePlistDict(*body);
}

Status plistServiceClient::send(const Dict& message) {
  // A default-constructed client, or one whose conn was moved out, returns a closed error instead
  // of dereferencing null.
  if (!conn) return Error("plist service client has no connection", ErrorKind::closed);
  return sendServiceMessage(*conn, message);
}

Result<Dict> plistServiceClient::recv() {
  if (!conn) return Error("plist service client has no connection", ErrorKind::closed);
  return recvServiceMessage(*conn);
}

}  // namespace corvane
