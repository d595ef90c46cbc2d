/*
 * Performs the RSD handshake as a client: it starts HTTP/2 on a connection the caller owns, writes
 * a fixed sequence of XPC messages on streams 1 and 3, then reads XPC messages until one has
 * MessageType "Handshake". It parses that message into a UDID and a table mapping service names to
 * ports. The modern and legacy variants differ only in the steps they send and the stream they
 * read back.
 */
#include "rsd/rsd_handshake.hpp"

#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "rsd/h2_connection.hpp"
#include "rsd/xpc.hpp"
#include "rsd/xpc_stream.hpp"

namespace corvane::rsd {

namespace {

// The not-found messages in both variants spell out "after 5 reads", so they must change together
// with this count.
constexpr int kHandshakeReads = 5;

// Encodes one message and writes it on |stream|, wrapping failures with the step's name.
Status sendStep(h2Connection& h, int step, std::uint32_t flags, const Dict* body, std::uint32_t stream) {
  auto enc = xpcEncode(flags, body, 0);
  if (!enc) return Error::wrap(fmt::format("rsd: encode step{}", step), enc.error());
  if (auto s = h.writeStream(stream, *enc); !s)
    return Error::wrap(fmt::format("rsd: write step{}", step), s.error());
  return {};
}

bool isHandshake(const XpcMessage& m) {
  if (!m.body) return false;
  auto it = m.body->find("MessageType");
  if (it == m.body->end()) return false;
  const std::string* t = it->second.string();
  return t && *t == "Handshake";
}

Result<HandshakeResult> readHandshake(h2Connection& h, std::uint32_t stream, std::string_view readPrefix,
                                      std::string_view noneText) {
  // Messages that decode but are not a Handshake are skipped and still count against the limit; a
  // read failure ends the loop at once, wrapped with |readPrefix|.
  for (int i = 0; i < kHandshakeReads; ++i) {
    auto m = xpcReadFromStream(h, stream);
    if (!m) return Error::wrap(readPrefix, m.error());
    if (isHandshake(*m)) return parseRsdHandshake(m->flags, m->body, m->messageID);
  }
  return Error(std::string(noneText), ErrorKind::protocol);
}

}  // namespace

Result<HandshakeResult> rsdHandshake(net::Conn& conn) {
  auto h = newH2Connection(conn);
  if (!h) return std::move(h).error();
  const Dict empty;
  // The steps are written in order, and the first failure returns before any later step is sent;
  // only step 1 carries a body, which is an empty dictionary.
  if (auto s = sendStep(*h, 1, kXpcFlagsAlwaysSet, &empty, 1); !s) return s.error();
  if (auto s = sendStep(*h, 2, kXpcFlagsModernStep2, nullptr, 1); !s) return s.error();
  if (auto s = sendStep(*h, 3, kXpcFlagsReplyChannel, nullptr, 3); !s) return s.error();
  // The modern variant expects the reply on stream 1, where its requests went, while the legacy
  // variant reads stream 3.
  return readHandshake(*h, 1, "rsd: read handshake", "rsd: no Handshake message received after 5 reads");
}

Result<HandshakeResult> rsdHandshakeLegacy(net::Conn& conn) {
  auto h = newH2Connection(conn);
  if (!h) return std::move(h).error();
  const Dict empty;
  if (auto s = sendStep(*h, 1, kXpcFlagsAlwaysSet, &empty, 1); !s) return s.error();
  if (auto s = sendStep(*h, 2, kXpcFlagsReplyChannel, nullptr, 3); !s) return s.error();
  return readHandshake(*h, 3, "rsd: read handshake (legacy)",
                       "rsd: no Handshake message received (legacy) after 5 reads");
}

Result<HandshakeResult> parseRsdHandshake(std::uint32_t /*flags*/, const std::optional<Dict>& body,
                                          std::uint64_t /*messageID*/) {
  if (!body) return Error("rsd: handshake response has no body", ErrorKind::protocol);
  const Value root{*body};
  const Value* type = root.find("MessageType");
  std::string typeText = type && type->string() ? *type->string() : std::string();
  if (typeText != "Handshake")
    return errorf(ErrorKind::protocol, "rsd: unexpected message type: {}", typeText);

  HandshakeResult out;
  // Without a Properties dictionary holding a string UniqueDeviceID, udid stays empty.
  if (const Value* props = root.find("Properties"); props && props->dict()) {
    if (const Value* id = props->find("UniqueDeviceID"); id && id->string()) out.udid = *id->string();
  }
  if (const Value* services = root.find("Services"); services && services->dict()) {
    for (const auto& [name, entry] : *services->dict()) {
      if (!entry.dict()) continue;
      // A missing Port gives 0, and the test below drops it together with negative results,
      // including uint64 values above the int64 range.
      std::int64_t port = portFromAny(entry.find("Port"));
      if (port > 0) out.services[name] = rsdServiceEntry{port};
    }
  }
  logf("[rsd] handshake: UDID={}, {} services discovered", out.udid, out.services.size());
  return out;
}

std::int64_t portFromAny(const Value& v) {
  switch (v.type()) {
    case Value::Type::int64:
      return *v.get<std::int64_t>();
    case Value::Type::uint64:
      return static_cast<std::int64_t>(*v.get<std::uint64_t>());
    case Value::Type::real:
    case Value::Type::real32: {
      double d = v.type() == Value::Type::real ? *v.get<double>() : double{*v.get<float>()};
      // Values outside the range (and NaN) give the minimum, as the processor's truncating
      // conversion does; the range test keeps the conversion itself defined.
      if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0))
        return std::numeric_limits<std::int64_t>::min();
      // Example: 8080.9 gives 8080 and -0.5 gives 0, because the conversion truncates toward zero.
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case Value::Type::string: {
      const std::string& s = *v.get<std::string>();
      std::size_t i = 0;
      bool negative = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
      if (i == s.size()) return 0;
      // Accumulate toward the sign so that the minimum itself is representable.
      std::int64_t n = 0;
      for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        int d = s[i] - '0';
        if (negative) {
          // Example: "-9223372036854775808" reaches exactly the minimum by subtracting each digit,
          // whereas adding the digits and then negating would overflow at the last digit.
          if (n < (std::numeric_limits<std::int64_t>::min() + d) / 10) return 0;
          n = n * 10 - d;
        } else {
          if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return 0;
          n = n * 10 + d;
        }
      }
      return n;
    }
    default:
      return 0;
  }
}

// This matches substrings anywhere in the message, so h2Connection::readStream's "received
// RST_STREAM on stream N" and "received GOAWAY" count even when wrapped, and so does any other
// text containing those words.
bool handshakeRefusedStream(const Error& e) {
  const std::string& t = e.message();
  return t.find("RST_STREAM") != std::string::npos || t.find("GOAWAY") != std::string::npos;
}

}  // namespace corvane::rsd
