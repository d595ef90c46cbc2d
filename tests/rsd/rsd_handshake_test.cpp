/*
 * Tests the RSD handshake over HTTP/2 and XPC. It checks the exact bytes of the modern and legacy
 * variants, and the parsing of the Handshake reply into a device identifier and a service-to-port
 * table. `runAgainst` connects to a simulated endpoint so that split frames, extra messages,
 * stream resets, GOAWAY and silence can each be tested. Errors keep their wrapping chain, so the
 * text callers match and `handshakeRefusedStream` can be checked. `portFromAny` is covered on its
 * own, since it decides which service ports are kept.
 */
#include "rsd/rsd_handshake.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "gdb/pair_conn.hpp"
#include "net/socket.hpp"
#include "rsd/h2_connection.hpp"
#include "rsd/xpc.hpp"
#include "support/rsd_sim.hpp"

namespace corvane::rsd {
namespace {

using namespace std::chrono_literals;
using testing::hexOf;
using testing::readUpTo;
using testing::RsdModernAnswer;
using testing::RsdSimConfig;
using testing::RsdSimServer;

// The 58 start bytes followed by the ACK of the peer's SETTINGS. Each test's peer sends an empty
// SETTINGS first, so the ACK always follows.
const std::string kStartHex = hexOf(kH2Preface) + "00000c040000000000000300000064000400100000" +
                              "000004080000000000000f0001" +
                              "000000040100000000";  // ... and the SETTINGS ack
const std::string kStep1Hex =
    "00002c000000000001"
    "920bb029010000001400000000000000000000000000000042371342"
    "0500000000f000000400000000000000";

// Converts encoded bytes to a string so they can be written to the socket.
std::string bytesOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A Handshake reply in one DATA frame on |stream|.
std::string handshakeFrame(std::uint32_t stream) {
  Dict body{{"MessageType", Value("Handshake")},
            {"Properties", Value(Dict{{"UniqueDeviceID", Value("UDID-1")}})},
            {"Services", Value(Dict{{"com.apple.x", Value(Dict{{"Port", Value("50001")}})}})}};
  // Encodes the reply dictionary with `xpcEncode` and wraps it in a single DATA frame.
  return bytesOf(*h2EncodeFrame(kH2Data, 0, stream, *xpcEncode(1, &body, 0)));
}

// The modern variant opens stream 1, sends two messages on it, then opens stream 3 and sends one.
// The peer's reply on stream 1 gives the identifier and a text port of "50001".
TEST(RsdHandshake, ModernVariantWritesTheExactFrames) {
  auto [client, peer] = net::socketPair();
  ASSERT_TRUE(peer->write(bytesOf(*h2EncodeFrame(kH2Settings, 0, 0, {})) + handshakeFrame(1)));
  auto r = rsdHandshake(*client);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->udid, "UDID-1");
  EXPECT_EQ(r->services, (ServiceTable{{"com.apple.x", {50001}}}));
  const std::string want = kStartHex + "000000010400000001" + kStep1Hex +
                           "000018000000000001"
                           "920bb02901020000" +
                           std::string(32, '0') + "000000010400000003" +
                           "000018000000000003"
                           "920bb02901004000" +
                           std::string(32, '0');
  EXPECT_EQ(hexOf(readUpTo(*peer, want.size() / 2, 500ms)), want);
}

// Legacy sends only the first message on stream 1 before opening stream 3, and reads its reply
// there. Asking for one byte more than expected and then comparing shows nothing extra was written
// within 300 ms.
TEST(RsdHandshake, LegacyVariantWritesTheExactFrames) {
  auto [client, peer] = net::socketPair();
  ASSERT_TRUE(peer->write(bytesOf(*h2EncodeFrame(kH2Settings, 0, 0, {})) + handshakeFrame(3)));
  auto r = rsdHandshakeLegacy(*client);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->udid, "UDID-1");
  const std::string want = kStartHex + "000000010400000001" + kStep1Hex + "000000010400000003" +
                           "000018000000000003"
                           "920bb02901004000" +
                           std::string(32, '0');
  EXPECT_EQ(hexOf(readUpTo(*peer, want.size() / 2 + 1, 300ms)), want);
}

// A start-up failure comes back as the connection's own error with nothing added. The socket is
// left open, so the read afterwards fails some other way than `closed` (here, the 10 ms deadline).
TEST(RsdHandshake, StartFailureIsReturnedUnchangedAndTheConnectionLeftOpen) {
  auto [client, peer] = net::socketPair();
  std::thread t([&] {
    (void)readUpTo(*peer, 58);
    peer->close();
  });
  auto r = rsdHandshake(*client);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "h2: failed to read settings: h2ReadFrame: EOF");
  // Still usable for its owner: setting a deadline and closing are the owner's business.
  client->setDeadline(net::after(10ms));
  std::uint8_t b;
  auto more = client->read(std::span<std::uint8_t>(&b, 1));
  ASSERT_FALSE(more);
  EXPECT_FALSE(more.error().is(ErrorKind::closed));
}

// A missing body fails, and so does a type other than "Handshake", with the type text, or nothing
// when it is absent or not text, after the colon. Missing or malformed `Properties` or `Services`
// still succeed with empty results. Only services whose `Port` gives a positive number are kept,
// whether text, signed or unsigned.
TEST(ParseRsdHandshake, Table) {
  Dict services{{"text port", Value(Dict{{"Port", Value("58783")}})},
                {"int port", Value(Dict{{"Port", Value(std::int64_t{62078})}})},
                {"uint port", Value(Dict{{"Port", Value(std::uint64_t{49152})}})},
                {"not a number", Value(Dict{{"Port", Value("12ab")}})},
                {"bool", Value(Dict{{"Port", Value(true)}})},
                {"zero", Value(Dict{{"Port", Value(std::int64_t{0})}})},
                {"negative", Value(Dict{{"Port", Value("-5")}})},
                {"no port", Value(Dict{{"Other", Value(1)}})},
                {"not a dict", Value("58783")}};
  struct Case {
    const char* name;
    std::optional<Dict> body;
    std::string wantError;
    std::string udid;
    ServiceTable table;
  } cases[] = {
      {"no body", std::nullopt, "rsd: handshake response has no body", "", {}},
      {"no type", Dict{}, "rsd: unexpected message type: ", "", {}},
      {"type not text",
       Dict{{"MessageType", Value(std::int64_t{1})}},
       "rsd: unexpected message type: ",
       "",
       {}},
      {"other type",
       Dict{{"MessageType", Value("Heartbeat")}},
       "rsd: unexpected message type: Heartbeat",
       "",
       {}},
      {"without Properties or Services", Dict{{"MessageType", Value("Handshake")}}, "", "", {}},
      {"Properties not a dictionary",
       Dict{{"MessageType", Value("Handshake")}, {"Properties", Value("x")}},
       "",
       "",
       {}},
      {"identifier not text",
       Dict{{"MessageType", Value("Handshake")}, {"Properties", Value(Dict{{"UniqueDeviceID", Value(7)}})}},
       "",
       "",
       {}},
      {"ports of every form",
       Dict{{"MessageType", Value("Handshake")},
            {"Properties", Value(Dict{{"UniqueDeviceID", Value("U")}})},
            {"Services", Value(services)}},
       "", "U", ServiceTable{{"text port", {58783}}, {"int port", {62078}}, {"uint port", {49152}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseRsdHandshake(0x1, c.body, 0);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->udid, c.udid);
    EXPECT_EQ(r->services, c.table);
  }
}

// `portFromAny` returns a signed 64-bit value that callers must range-check. An unsigned value is
// reinterpreted, so 2^63 becomes `INT64_MIN`. Reals are truncated toward zero, with NaN becoming
// `INT64_MIN`. Text must be a whole decimal with an optional sign, and whitespace, hex or overflow
// give 0. Any other type, and a null pointer, give 0.
TEST(PortFromAny, Table) {
  struct Case {
    const char* name;
    Value v;
    std::int64_t want;
  } cases[] = {
      {"int64", Value(std::int64_t{-3}), -3},
      {"uint64 small", Value(std::uint64_t{58783}), 58783},
      {"uint64 2^63 reinterpreted", Value(std::uint64_t{9223372036854775808ull}), INT64_MIN},
      {"real truncated", Value(58783.9), 58783},
      {"negative real toward zero", Value(-2.7), -2},
      {"real32", Value(12.5f), 12},
      {"real NaN", Value(std::nan("")), INT64_MIN},
      {"text", Value("62078"), 62078},
      {"text with plus", Value("+7"), 7},
      {"text negative", Value("-7"), -7},
      {"text int64 max", Value("9223372036854775807"), INT64_MAX},
      {"text int64 min", Value("-9223372036854775808"), INT64_MIN},
      {"text overflow", Value("9223372036854775808"), 0},
      {"text blank", Value(" 1"), 0},
      {"text empty", Value(""), 0},
      {"text sign only", Value("-"), 0},
      {"text hex", Value("0x10"), 0},
      {"bool", Value(true), 0},
      {"null", Value(), 0},
      {"bytes", Value(Bytes{1}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(portFromAny(c.v), c.want);
  }
  EXPECT_EQ(portFromAny(static_cast<const Value*>(nullptr)), 0);
}

// Runs one variant against a simulated endpoint on loopback.
Result<HandshakeResult> runAgainst(RsdSimServer& sim, const HandshakeVariant& v,
                                   std::chrono::milliseconds deadline = 2000ms) {
  // Each run gets its own connection with a 1 s connect timeout. The caller's deadline then bounds
  // the whole handshake, and the connection is closed here, not by the variant.
  auto conn = net::dialTCP("127.0.0.1", sim.port(), 1000ms);
  if (!conn) return conn.error();
  (*conn)->setDeadline(net::after(deadline));
  auto r = v.run(**conn);
  (*conn)->close();
  return r;
}

// Both variants must reassemble messages that the simulator splits into 7-byte DATA pieces.
// `received()` lists what the endpoint saw per connection: three messages for modern and two for
// legacy, in that order.
TEST(RsdHandshake, BothVariantsAgainstTheSimulatedEndpoint) {
  RsdSimConfig cfg;
  cfg.services = testing::rsdServices(
      {{"com.apple.coredevice.appservice", 50123}, {"com.apple.internal.dt.remote.debugproxy", 50124}});
  cfg.splitData = 7;  // messages cut over many small DATA frames
  RsdSimServer sim(cfg);
  ASSERT_GT(sim.port(), 0);
  for (const auto& v : kHandshakeVariants) {
    SCOPED_TRACE(std::string(v.name));
    auto r = runAgainst(sim, v);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->udid, cfg.udid);
    EXPECT_EQ(r->services, (ServiceTable{{std::string(kAppServiceName), {50123}},
                                         {std::string(kDebugproxyServiceName), {50124}}}));
  }
  using R = testing::RsdSimReceived;
  EXPECT_EQ(sim.received(),
            (std::vector<std::vector<R>>{{{1, 0x1, true}, {1, 0x201, false}, {3, 0x400001, false}},
                                         {{1, 0x1, true}, {3, 0x400001, false}}}));
  EXPECT_FALSE(sim.firstError().has_value());
}

// Up to five replies that are not a Handshake, whether of another type, untyped or with no body,
// are skipped. Four are skipped and the fifth read is the Handshake. When all five reads miss, the
// variant fails with its own message.
TEST(RsdHandshake, ReadLoopSkipsOtherMessagesUpToFive) {
  Dict other{{"MessageType", Value("Other")}}, untyped{{"x", Value(1)}};
  struct Case {
    const char* name;
    std::vector<Dict> before;
    int emptyBefore;
    std::string wantModern, wantLegacy;
  } cases[] = {
      {"two untyped then Handshake", {untyped, untyped}, 0, "", ""},
      {"three other and one without body", {other, other, other}, 1, "", ""},
      {"five other",
       {other, other, other, other, other},
       0,
       "rsd: no Handshake message received after 5 reads",
       "rsd: no Handshake message received (legacy) after 5 reads"},
      {"five without body",
       {},
       5,
       "rsd: no Handshake message received after 5 reads",
       "rsd: no Handshake message received (legacy) after 5 reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsdSimConfig cfg;
    cfg.before = c.before;
    cfg.emptyBefore = c.emptyBefore;
    cfg.services = testing::rsdServices({{"a", 1}});
    RsdSimServer sim(cfg);
    for (const auto& v : kHandshakeVariants) {
      SCOPED_TRACE(std::string(v.name));
      auto r = runAgainst(sim, v);
      const std::string& want = v.name == "modern" ? c.wantModern : c.wantLegacy;
      if (want.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->services.size(), 1u);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), want);
      }
    }
  }
}

// A Handshake without `Properties` or `Services` succeeds with an empty identifier and no
// services.
TEST(RsdHandshake, EndpointWithoutPropertiesOrServices) {
  RsdSimConfig cfg;
  cfg.sendProperties = false;
  cfg.sendServices = false;
  RsdSimServer sim(cfg);
  auto r = runAgainst(sim, kHandshakeVariants[0]);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->udid, "");
  EXPECT_TRUE(r->services.empty());
}

// When the modern variant's stream 1 is reset, or the endpoint sends GOAWAY, the wrapped message
// keeps the HTTP/2 reason and `handshakeRefusedStream` reports a refusal. Unless the endpoint also
// refuses legacy, the legacy variant still succeeds on a new connection.
TEST(RsdHandshake, RefusalsCarryTheWordsCallersLookFor) {
  struct Case {
    const char* name;
    RsdModernAnswer modern;
    bool refuseLegacy;
    std::string wantModern, wantLegacy;
  } cases[] = {
      {"reset", RsdModernAnswer::resetStream, false,
       "rsd: read handshake: xpcDecode: read magic: received RST_STREAM on stream 1", ""},
      {"goaway", RsdModernAnswer::goaway, false,
       "rsd: read handshake: xpcDecode: read magic: received GOAWAY", ""},
      {"both refused", RsdModernAnswer::resetStream, true,
       "rsd: read handshake: xpcDecode: read magic: received RST_STREAM on stream 1",
       "rsd: read handshake (legacy): xpcDecode: read magic: received RST_STREAM on stream 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsdSimConfig cfg;
    cfg.modern = c.modern;
    cfg.refuseLegacy = c.refuseLegacy;
    RsdSimServer sim(cfg);
    auto m = runAgainst(sim, kHandshakeVariants[0]);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.wantModern);
    EXPECT_TRUE(handshakeRefusedStream(m.error()));
    auto l = runAgainst(sim, kHandshakeVariants[1]);
    if (c.wantLegacy.empty()) {
      EXPECT_TRUE(l) << l.error().message();
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().message(), c.wantLegacy);
    }
  }
}

// With no reply, the 150 ms deadline ends the read well inside a second as a `timeout`. That is
// not taken for a refusal, so a silent endpoint is told apart from one that resets the stream.
TEST(RsdHandshake, SilentEndpointEndsAtTheCallersDeadline) {
  RsdSimConfig cfg;
  cfg.silent = true;
  RsdSimServer sim(cfg);
  auto start = net::Clock::now();
  auto r = runAgainst(sim, kHandshakeVariants[0], 150ms);
  ASSERT_FALSE(r);
  EXPECT_LT(net::Clock::now() - start, 1s);
  EXPECT_TRUE(r.error().is(ErrorKind::timeout));
  EXPECT_EQ(r.error().message().rfind("rsd: read handshake: xpcDecode: read magic: h2ReadFrame: ", 0), 0u)
      << r.error().message();
  EXPECT_FALSE(handshakeRefusedStream(r.error()));
}

}  // namespace
}  // namespace corvane::rsd
