// The proxy registry and "/lockdown/session" against the simulated device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "core/json.hpp"
#include "core/plist.hpp"
#include "net/socket.hpp"
#include "server/raw_http.hpp"
#include "support/device_sim.hpp"

namespace corvane::server {
namespace {

using corvane::testing::DeviceSim;
using corvane::testing::SimDevice;
using corvane::testing::SimOptions;
using testing::LiveServer;
using testing::RawResponse;

bool isLowerHex32(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ProxyRegistry, IDsAreFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newProxyID();
    EXPECT_TRUE(isLowerHex32(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ProxyRegistry, CloseRemovesTheEntryAndClosesTheConnection) {
  auto [ours, peer] = net::socketPair();
  std::shared_ptr<net::Conn> parked(std::move(ours));
  std::string id = registerProxyConn(parked);
  EXPECT_TRUE(isLowerHex32(id));
  // Looking up leaves the entry in place.
  EXPECT_EQ(getProxyConn(id), parked);
  EXPECT_EQ(getProxyConn(id), parked);
  EXPECT_EQ(getProxyConn("unknown"), nullptr);
  closeProxyConn("unknown");  // does nothing
  EXPECT_EQ(getProxyConn(id), parked);

  closeProxyConn(id);
  EXPECT_EQ(getProxyConn(id), nullptr);
  std::uint8_t b[1];
  auto n = peer->read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrorKind::endOfInput)) << n.error().message();
  closeProxyConn(id);  // a second close of the same ID does nothing
}

TEST(ProxyRegistry, LockdownReplyOmitsEmptyFields) {
  struct Case {
    const char* name;
    lockdownSessionResponse r;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"all",
       {"ab", "U", Dict{{"SessionID", Value("S")}}, "AQI="},
       R"({"proxyID":"ab","udid":"U","session":{"SessionID":"S"},"escrowBag":"AQI="})"},
      {"no session", {"ab", "U", {}, "AQI="}, R"({"proxyID":"ab","udid":"U","escrowBag":"AQI="})"},
      {"no escrow bag",
       {"ab", "U", Dict{{"D", Value(Bytes{1, 2})}}, ""},
       R"({"proxyID":"ab","udid":"U","session":{"D":"AQI="}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lockdownSessionJSON(c.r).dump(), c.want);
  }
}

class LockdownSessionEndpoint : public ::testing::Test {
 protected:
  void start(SimDevice dev) {
    SimOptions o;
    o.devices = {std::move(dev)};
    auto sim = DeviceSim::start(std::move(o));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    ::setenv("USBMUXD_SOCKET_ADDRESS", sim_->address().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& id : ids_) closeProxyConn(id);
    server_.reset();
    sim_.reset();
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  }
  RawResponse post(std::string_view body, std::string_view method = "POST") {
    return server_->exchange(
        fmt::format("{} /lockdown/session HTTP/1.1\r\nHost: localhost\r\nOrigin: "
                    "https://corvane.app\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n{}",
                    method, body.size(), body));
  }
  // Parses a 200 reply and remembers its session for clean-up.
  Json session(const RawResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = Json::parse(r.body);
    if (j.contains("proxyID")) ids_.push_back(j["proxyID"]);
    return j;
  }
  std::unique_ptr<DeviceSim> sim_;
  std::unique_ptr<LiveServer> server_ = std::make_unique<LiveServer>();
  std::vector<std::string> ids_;
};

TEST_F(LockdownSessionEndpoint, ParksASessionPerCall) {
  start(corvane::testing::exampleDevice(4, "00008030-SESSION"));
  Json a = session(post(R"({"deviceID":4,"udid":""})"));
  Json b = session(post(R"({"deviceID":0,"udid":"00008030-SESSION"})"));
  ASSERT_EQ(ids_.size(), 2u);
  EXPECT_TRUE(isLowerHex32(ids_[0])) << ids_[0];
  EXPECT_TRUE(isLowerHex32(ids_[1])) << ids_[1];
  EXPECT_NE(ids_[0], ids_[1]);
  for (const Json& j : {a, b}) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"proxyID", "udid", "session", "escrowBag"}));
    EXPECT_EQ(j["udid"], "00008030-SESSION");
    EXPECT_EQ(j["session"]["EnableSessionSSL"], true);
  }
  // The pair record's 32-byte escrow bag, in standard Base64.
  auto bag = base64Decode(a["escrowBag"].get<std::string>());
  ASSERT_TRUE(bag) << bag.error().message();
  EXPECT_EQ(bag->size(), 32u);
  EXPECT_EQ(a["escrowBag"], b["escrowBag"]);
  // Both sessions hold an open device connection.
  EXPECT_NE(getProxyConn(ids_[0]), nullptr);
  EXPECT_NE(getProxyConn(ids_[1]), nullptr);
}

TEST_F(LockdownSessionEndpoint, NoEscrowBagNoKey) {
  SimDevice dev = corvane::testing::exampleDevice(1);
  dev.faults.pairRecordOmit = {"EscrowBag"};
  start(dev);
  Json j = session(post(R"({"deviceID":1})"));
  EXPECT_FALSE(j.contains("escrowBag")) << j.dump();
  EXPECT_TRUE(j.contains("session"));
}

TEST_F(LockdownSessionEndpoint, FailuresRegisterNothing) {
  SimDevice dev = corvane::testing::exampleDevice(1);
  dev.faults.startSessionError = "InvalidHostID";
  start(dev);
  RawResponse r = post(R"({"deviceID":1})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "StartSession failed: InvalidHostID\n");
  r = post(R"({"deviceID":9})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(post("", "GET").status, 405);
  EXPECT_EQ(post("{", "POST").status, 400);
  // Every connection the failed calls opened is closed again.
  EXPECT_TRUE(sim_->waitIdle(std::chrono::seconds(3)));
}

}  // namespace
}  // namespace corvane::server
