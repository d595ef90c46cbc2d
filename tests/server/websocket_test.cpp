// WebSocket upgrades and the byte relays ("/ws", "/", "/proxy/ws") through the running
// server, with raw frame bytes, against the simulated usbmuxd and device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "core/plist.hpp"
#include "device/lockdown.hpp"
#include "server/raw_http.hpp"
#include "support/device_sim.hpp"

namespace corvane::server {
namespace {

using corvane::testing::DeviceSim;
using corvane::testing::SimDevice;
using corvane::testing::SimOptions;
using testing::LiveServer;
using testing::RawResponse;

constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string upgradeRequest(std::string_view path, std::string_view upgrade = "websocket",
                           std::string_view key = kSampleKey,
                           std::string_view origin = "https://corvane.app") {
  std::string r = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n", path);
  if (!upgrade.empty()) r += fmt::format("Upgrade: {}\r\n", upgrade);
  if (!key.empty()) r += fmt::format("Sec-WebSocket-Key: {}\r\n", key);
  if (!origin.empty()) r += fmt::format("Origin: {}\r\n", origin);
  return r + "Sec-WebSocket-Version: 13\r\n\r\n";
}

// A client frame: FIN set, masked with a fixed key, shortest length code.
std::string clientFrame(std::uint8_t opcode, std::string_view payload) {
  static constexpr std::uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() <= 125) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  }
  f.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  return f;
}

const Value* member(const Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The client end of an upgraded connection.
struct WSClient {
  net::ConnPtr conn;
  std::string pending;  // bytes read past what was consumed

  Status fill() {
    std::uint8_t buf[65536];
    auto n = conn->read(buf);
    if (!n) return n.error();
    pending.append(reinterpret_cast<char*>(buf), *n);
    return {};
  }
  Result<std::string> take(std::size_t n) {
    while (pending.size() < n) {
      if (auto st = fill(); !st) return st.error();
    }
    std::string out = pending.substr(0, n);
    pending.erase(0, n);
    return out;
  }
  // One server frame as raw bytes (header and payload).
  Result<std::string> rawFrame() {
    auto head = take(2);
    if (!head) return head.error();
    std::size_t code = static_cast<std::uint8_t>((*head)[1]) & 0x7F;
    std::string ext;
    std::uint64_t len = code;
    if (code >= 126) {
      auto e = take(code == 126 ? 2 : 8);
      if (!e) return e.error();
      ext = *e;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
    }
    auto payload = take(len);
    if (!payload) return payload.error();
    return *head + ext + *payload;
  }
  // The payload of the next frame, which must be binary.
  Result<std::string> binary() {
    auto f = rawFrame();
    if (!f) return f.error();
    if (static_cast<std::uint8_t>((*f)[0]) != 0x82)
      return Error(fmt::format("not a binary frame: {:#x}", (*f)[0]));
    std::size_t code = static_cast<std::uint8_t>((*f)[1]) & 0x7F;
    return f->substr(code < 126 ? 2 : code == 126 ? 4 : 10);
  }
  Status send(std::string_view bytes) {
    return conn->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // True when nothing but the end of the connection follows: a connection carries one
  // close frame at most, and the test has read it already.
  bool endsWithEOF() {
    auto f = rawFrame();
    return !f && f.error().is(ErrorKind::endOfInput) && pending.empty();
  }
  // Every byte the server sends until it closes the connection.
  Result<std::string> rest() {
    for (;;) {
      if (auto st = fill(); !st) {
        if (!st.error().is(ErrorKind::endOfInput)) return st.error();
        return std::exchange(pending, {});
      }
    }
  }
};

class WebSocketRelay : public ::testing::Test {
 protected:
  void startSim(SimOptions o) {
    auto sim = DeviceSim::start(std::move(o));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    ::setenv("USBMUXD_SOCKET_ADDRESS", sim_->address().c_str(), 1);
  }
  void startSim(std::vector<SimDevice> devices = {corvane::testing::exampleDevice(1)}) {
    SimOptions o;
    o.devices = std::move(devices);
    startSim(std::move(o));
  }
  void TearDown() override {
    server_.reset();
    sim_.reset();
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  }
  // Sends |request| (plus |extra| in the same write) and reads the reply head.
  Result<WSClient> open(std::string_view request, std::string_view extra = "") {
    WSClient c{server_->dial(), {}};
    if (auto st = c.send(std::string(request) + std::string(extra)); !st) return st.error();
    while (c.pending.find("\r\n\r\n") == std::string::npos) {
      if (auto st = c.fill(); !st) return st.error();
    }
    head_ = c.pending.substr(0, c.pending.find("\r\n\r\n") + 4);
    c.pending.erase(0, head_.size());
    return c;
  }
  std::unique_ptr<DeviceSim> sim_;
  std::unique_ptr<LiveServer> server_ = std::make_unique<LiveServer>();
  std::string head_;
};

TEST(UpgradeWebSocket, FixedErrors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no Upgrade", {{"Sec-WebSocket-Key", "k"}}, "not a websocket request"},
      {"other protocol", {{"Upgrade", "h2c"}, {"Sec-WebSocket-Key", "k"}}, "not a websocket request"},
      {"protocol list",
       {{"Upgrade", "websocket, h2c"}, {"Sec-WebSocket-Key", "k"}},
       "not a websocket request"},
      {"no key", {{"Upgrade", "websocket"}}, "missing Sec-WebSocket-Key"},
      {"cannot take over",
       {{"Upgrade", "WebSocket"}, {"Sec-WebSocket-Key", "k"}},
       "hijack failed: http: connection has been hijacked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    Response resp;
    std::string buffered;
    Exchange ex(req, resp, nullptr, &buffered);  // no releaseConn: the connection cannot be taken
    auto ws = UpgradeWebSocket(ex);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), c.want);
  }
}

TEST_F(WebSocketRelay, RefusedUpgradesAnswer400Or403) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"missing key", upgradeRequest("/ws", "websocket", ""), 400, "WebSocket upgrade failed\n"},
      {"wrong Upgrade", upgradeRequest("/ws", "h2c"), 400, "WebSocket upgrade failed\n"},
      {"no Upgrade on /ws", upgradeRequest("/ws", ""), 400, "WebSocket upgrade failed\n"},
      {"wrong Upgrade on /", upgradeRequest("/", "h2c"), 400, "WebSocket upgrade failed\n"},
      {"refused origin", upgradeRequest("/ws", "websocket", kSampleKey, "https://evil.example"), 403,
       "Forbidden Origin\n"},
      {"refused origin on /", upgradeRequest("/", "websocket", kSampleKey, "https://evil.example"), 403,
       "Forbidden Origin\n"},
      {"proxy: refused origin",
       upgradeRequest("/proxy/ws?id=x", "websocket", kSampleKey, "https://evil.example"), 403,
       "Forbidden Origin\n"},
      {"proxy: no id", upgradeRequest("/proxy/ws"), 400, "missing proxy id\n"},
      {"proxy: empty id", upgradeRequest("/proxy/ws?id="), 400, "missing proxy id\n"},
      {"proxy: unknown id", upgradeRequest("/proxy/ws?id=0123456789abcdef0123456789abcdef"), 404,
       "proxy not found\n"},
  };
  startSim();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = server_->exchange(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // No refused upgrade reached usbmuxd.
  EXPECT_TRUE(sim_->muxRequests().empty());
}

TEST_F(WebSocketRelay, UpgradeReplyIsExactAndKeepsBytesSentWithTheRequest) {
  startSim();
  for (std::string_view path : {"/ws", "/"}) {
    SCOPED_TRACE(path);
    // Mixed-case "WebSocket", and a ping in the same write as the request.
    auto c = open(upgradeRequest(path, "WebSocket"), clientFrame(0x9, "abc"));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(head_, fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                 "Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
                                 kSampleAccept));
    auto pong = c->rawFrame();
    ASSERT_TRUE(pong) << pong.error().message();
    EXPECT_EQ(*pong, std::string("\x8A\x03"
                                 "abc"));
    // Close: answered by 0x88 0x00, then the relay ends and the connection closes.
    ASSERT_TRUE(c->send(clientFrame(0x8, "\x03\xe8")));
    auto close = c->rawFrame();
    ASSERT_TRUE(close) << close.error().message();
    EXPECT_EQ(*close, std::string("\x88\x00", 2));
    EXPECT_TRUE(c->endsWithEOF());
  }
  EXPECT_TRUE(sim_->waitIdle(std::chrono::seconds(3)));  // both usbmuxd connections closed
}

TEST_F(WebSocketRelay, ClientCloseGetsExactlyOneCloseFrameThenEOF) {
  startSim();
  struct Case {
    const char* name;
    std::string path;
    std::string closePayload;
  };
  const std::vector<Case> cases = {
      {"/ws, empty close", "/ws", ""},
      {"/ws, status 1000", "/ws", "\x03\xe8"},
      {"/, status and reason", "/",
       "\x03\xe8"
       "bye"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = open(upgradeRequest(c.path));
    ASSERT_TRUE(ws) << ws.error().message();
    ASSERT_NE(head_.find(" 101 "), std::string::npos) << head_;
    ASSERT_TRUE(ws->send(clientFrame(0x8, c.closePayload)));
    // The reply to the client's close is the relay's only close frame: the two bytes
    // 0x88 0x00 and then the end of the connection.
    auto all = ws->rest();
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, std::string("\x88\x00", 2));
  }
  EXPECT_TRUE(sim_->waitIdle(std::chrono::seconds(3)));
}

// The relay's own close and the reply to a client close that arrives meanwhile share
// one close frame, whichever comes first.
TEST(WSConnClose, OneCloseFrameWhenCloseRunsBeforeTheClientsCloseIsRead) {
  auto [server, client] = net::socketPair();
  // The client's close frame already sits in the bytes the HTTP server read ahead.
  WSConn ws(std::move(server), clientFrame(0x8, ""));
  ASSERT_TRUE(ws.Close());
  auto msg = ws.ReadMessage();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(msg.error().is(ErrorKind::endOfInput)) << msg.error().message();
  WSClient peer{std::move(client), {}};
  auto all = peer.rest();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, std::string("\x88\x00", 2));
}

TEST(WSConnClose, OneCloseFrameWhenTheClientsCloseIsReadFirst) {
  auto [server, client] = net::socketPair();
  WSClient peer{std::move(client), {}};
  WSConn ws(std::move(server), "");
  ASSERT_TRUE(peer.send(clientFrame(0x8, "\x03\xe8")));
  auto msg = ws.ReadMessage();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(msg.error().is(ErrorKind::endOfInput)) << msg.error().message();
  ASSERT_TRUE(ws.Close());
  EXPECT_TRUE(ws.Close());  // a second Close writes nothing
  auto all = peer.rest();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, std::string("\x88\x00", 2));
  // Data frames are refused after Close.
  std::uint8_t data[1] = {1};
  auto st = ws.WriteMessage(data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection closed");
}

// Payload storage handed back with recyclePayload and the kept send buffer are reused
// across messages of every size: no message shows bytes of an earlier one.
TEST(WSConnBuffers, ReusedStorageNeverLeaksAnEarlierMessage) {
  auto [server, client] = net::socketPair();
  WSClient peer{std::move(client), {}};
  WSConn ws(std::move(server), "");
  std::vector<std::string> payloads;
  for (std::size_t n : {70000u, 3u, 65536u, 0u, 5u, 200000u, 1u, 65552u, 2u}) {
    std::string p(n, '\0');
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + (i + n) % 26);
    payloads.push_back(p);
  }
  // The peer sends and reads back on threads of their own, so no write waits on a full socket.
  std::thread sender([&] {
    for (const auto& p : payloads) {
      if (!peer.send(clientFrame(0x2, p))) return;
    }
  });
  std::vector<std::string> echoed;
  std::thread receiver([&] {
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      auto back = peer.binary();
      if (!back) return;
      echoed.push_back(*back);
    }
  });
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.size());
    auto msg = ws.ReadMessage();
    // Echo it back: the server's frame is built in its kept send buffer.
    Status st = msg ? ws.WriteMessage(msg->payload) : Status(msg.error());
    if (!st) {
      ADD_FAILURE() << st.error().message();
      (void)ws.Close();  // ends both peer threads
      break;
    }
    EXPECT_EQ(asText(msg->payload), p);
    ws.recyclePayload(std::move(msg->payload));
  }
  sender.join();
  receiver.join();
  ASSERT_EQ(echoed.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(echoed[i], payloads[i]) << "message " << i;
}

// Reads binary messages until one whole usbmuxd packet has arrived; returns the messages.
Result<std::vector<std::string>> readMuxPacket(WSClient& c, std::string& packet) {
  std::vector<std::string> messages;
  for (;;) {
    if (packet.size() >= 4) {
      std::uint32_t len = 0;
      for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<std::uint8_t>(packet[i]);
      if (packet.size() >= len) return messages;
    }
    auto m = c.binary();
    if (!m) return m.error();
    messages.push_back(*m);
    packet += *m;
  }
}

TEST_F(WebSocketRelay, UsbmuxdPacketsCrossUnchanged) {
  startSim({corvane::testing::exampleDevice(5, "00008030-RELAY")});
  auto c = open(upgradeRequest("/ws"));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_NE(head_.find(" 101 "), std::string::npos) << head_;
  Bytes request = corvane::testing::simMuxPacket(
      Dict{{"MessageType", Value("ListDevices")}, {"ProgName", Value("webapp")}}, 1, 8, 7);
  // Split over a binary and a text message: both are forwarded as bytes.
  std::string raw(asText(request));
  ASSERT_TRUE(c->send(clientFrame(0x2, raw.substr(0, 10))));
  ASSERT_TRUE(c->send(clientFrame(0x1, raw.substr(10))));
  std::string packet;
  auto msgs = readMuxPacket(*c, packet);
  ASSERT_TRUE(msgs) << msgs.error().message();
  ASSERT_GE(packet.size(), 16u);
  EXPECT_EQ(static_cast<std::uint8_t>(packet[12]), 7);  // the tag comes back
  auto reply = decodePlistDict(std::string_view(packet).substr(16));
  ASSERT_TRUE(reply) << reply.error().message();
  auto* list = member(*reply, "DeviceList");
  ASSERT_NE(list, nullptr);
  EXPECT_NE(formatValueFull(*list).find("00008030-RELAY"), std::string::npos);
  // The simulator received exactly the bytes the web app sent.
  auto recorded = sim_->muxRequests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(asText(recorded[0].header), raw.substr(0, 16));
  EXPECT_EQ(asText(recorded[0].body), raw.substr(16));
  ASSERT_TRUE(c->send(clientFrame(0x8, "")));
  EXPECT_TRUE(c->rawFrame());
  EXPECT_TRUE(c->endsWithEOF());
}

// Asks usbmuxd for its device list through the relay and returns the reply's body.
Result<Dict> listDevicesThrough(WSClient& c, std::uint32_t tag) {
  Bytes request = corvane::testing::simMuxPacket(Dict{{"MessageType", Value("ListDevices")}}, 1, 8, tag);
  if (auto st = c.send(clientFrame(0x2, asText(request))); !st) return st.error();
  std::string packet;
  auto msgs = readMuxPacket(c, packet);
  if (!msgs) return msgs.error();
  if (packet.size() < 16) return Error("short usbmuxd packet");
  if (static_cast<std::uint8_t>(packet[12]) != tag) return Error("reply carries another tag");
  return decodePlistDict(std::string_view(packet).substr(16));
}

// The one long test: nothing of ours may cut a relay on which neither side sends.
TEST_F(WebSocketRelay, IdleRelayStaysOpenForMinutes) {
  startSim({corvane::testing::exampleDevice(3, "00008030-IDLE")});
  auto c = open(upgradeRequest("/ws"));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_NE(head_.find(" 101 "), std::string::npos) << head_;
  auto before = listDevicesThrough(*c, 1);
  ASSERT_TRUE(before) << before.error().message();

  // Longer than the relay's 30-second device read deadline, several times over, and
  // longer than the server's header time-out.
  std::this_thread::sleep_for(std::chrono::seconds(125));
  EXPECT_EQ(sim_->openConnections(), 1u);  // the usbmuxd connection is still there

  c->conn->setDeadline(net::after(std::chrono::seconds(20)));
  auto after = listDevicesThrough(*c, 2);
  ASSERT_TRUE(after) << after.error().message();
  auto* list = member(*after, "DeviceList");
  ASSERT_NE(list, nullptr);
  EXPECT_NE(formatValueFull(*list).find("00008030-IDLE"), std::string::npos);
  ASSERT_TRUE(c->send(clientFrame(0x8, "")));
  auto close = c->rawFrame();
  ASSERT_TRUE(close) << close.error().message();
  EXPECT_EQ(*close, std::string("\x88\x00", 2));
  EXPECT_TRUE(c->endsWithEOF());
}

TEST_F(WebSocketRelay, LongUsbmuxdReplyArrivesInSeveralMessages) {
  Bytes big = corvane::testing::simMuxPacket(Dict{{"Blob", Value(Bytes(150000, 0x5A))}});
  SimOptions o;
  o.devices = {corvane::testing::exampleDevice(1)};
  o.muxReplyOverride = [big](const Dict&) {
    return std::optional(corvane::testing::SimMuxReply{big, false});
  };
  startSim(std::move(o));
  auto c = open(upgradeRequest("/ws"));
  ASSERT_TRUE(c) << c.error().message();
  Bytes request = corvane::testing::simMuxPacket(Dict{{"MessageType", Value("ListDevices")}});
  ASSERT_TRUE(c->send(clientFrame(0x2, asText(request))));
  std::string packet;
  auto msgs = readMuxPacket(*c, packet);
  ASSERT_TRUE(msgs) << msgs.error().message();
  EXPECT_GE(msgs->size(), 3u);
  for (const auto& m : *msgs) EXPECT_LE(m.size(), 65536u);
  EXPECT_EQ(packet, asText(big));
}

TEST_F(WebSocketRelay, AbsentUsbmuxdUpgradesThenCloses) {
  ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd", 1);
  auto c = open(upgradeRequest("/ws"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_NE(head_.find("HTTP/1.1 101 "), std::string::npos) << head_;
  auto close = c->rawFrame();
  ASSERT_TRUE(close) << close.error().message();
  EXPECT_EQ(*close, std::string("\x88\x00", 2));
  EXPECT_TRUE(c->endsWithEOF());
}

TEST_F(WebSocketRelay, HugeDeclaredFrameEndsTheRelay) {
  startSim();
  auto c = open(upgradeRequest("/ws"));
  ASSERT_TRUE(c) << c.error().message();
  // Binary, masked, length code 127 with 2^63.
  std::string frame("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14);
  ASSERT_TRUE(c->send(frame));
  auto close = c->rawFrame();
  ASSERT_TRUE(close) << close.error().message();
  EXPECT_EQ(*close, std::string("\x88\x00", 2));
  EXPECT_TRUE(c->endsWithEOF());
  EXPECT_TRUE(sim_->waitIdle(std::chrono::seconds(3)));
}

// A lockdown message: 4-byte big-endian length and an XML plist.
std::string lockdownFrame(const Dict& message) {
  auto xml = encodePlistXML(Value(message));
  EXPECT_TRUE(xml);
  std::string out(4, '\0');
  std::uint32_t n = static_cast<std::uint32_t>(xml->size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * (3 - i))) & 0xFF);
  return out + *xml;
}

TEST_F(WebSocketRelay, LockdownProxySessionSpeaksPlainWhileTheBridgeDoesTLS) {
  SimDevice dev = corvane::testing::exampleDevice(2, "00008030-PROXY");
  ASSERT_TRUE(dev.sessionTLS);
  startSim({dev});
  auto post = [&] {
    std::string_view body = R"({"deviceID":0,"udid":"00008030-PROXY"})";
    return server_->exchange(
        fmt::format("POST /lockdown/session HTTP/1.1\r\nHost: localhost\r\nOrigin: https://corvane.app\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    body.size(), body));
  };
  RawResponse first = post();
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id = Json::parse(first.body)["proxyID"];
  RawResponse second = post();
  ASSERT_EQ(second.status, 200) << second.body;
  std::string otherID = Json::parse(second.body)["proxyID"];
  EXPECT_NE(id, otherID);

  auto c = open(upgradeRequest("/proxy/ws?id=" + id));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_NE(head_.find(" 101 "), std::string::npos) << head_;
  ASSERT_TRUE(c->send(clientFrame(0x2, lockdownFrame(getValueRequest()))));
  std::string data;
  std::uint32_t len = 0;
  while (data.size() < 4 || data.size() < 4 + len) {
    auto m = c->binary();
    ASSERT_TRUE(m) << m.error().message();
    data += *m;
    if (data.size() >= 4) {
      len = 0;
      for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<std::uint8_t>(data[i]);
    }
  }
  auto reply = decodePlistDict(std::string_view(data).substr(4, len));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(stringFromAny(member(*reply, "Request")), "GetValue");
  // The device received it inside the session's TLS.
  auto recorded = sim_->serviceRequests();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(stringFromAny(member(recorded.back().message, "Request")), "GetValue");
  EXPECT_TRUE(recorded.back().overTLS);

  ASSERT_TRUE(c->send(clientFrame(0x8, "")));
  auto close = c->rawFrame();
  ASSERT_TRUE(close) << close.error().message();
  EXPECT_EQ(*close, std::string("\x88\x00", 2));
  EXPECT_TRUE(c->endsWithEOF());
  // Once the relay has ended its session is gone. The handler removes it right
  // after the WebSocket closes, so allow it a moment to get there.
  for (int i = 0; i < 200 && getProxyConn(id) != nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RawResponse again = server_->exchange(upgradeRequest("/proxy/ws?id=" + id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "proxy not found\n");
  EXPECT_NE(getProxyConn(otherID), nullptr);  // the session never attached stays parked
  closeProxyConn(otherID);
  EXPECT_EQ(getProxyConn(otherID), nullptr);
  EXPECT_TRUE(sim_->waitIdle(std::chrono::seconds(3)));
}

}  // namespace
}  // namespace corvane::server
