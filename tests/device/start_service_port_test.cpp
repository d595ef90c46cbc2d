// A StartService reply must name a TCP port before anything is connected: a
// missing "Port", 0, a negative number, one beyond 65535 or a text is refused
// with a clear error, and no usbmuxd "Connect" goes out for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/installed_apps.hpp"
#include "device/lockdown.hpp"
#include "device/usbmuxd_client.hpp"
#include "sim_fixture.hpp"

namespace corvane {
namespace {

using testing::countResources;
using testing::exampleDevice;
using testing::SimDevice;

constexpr std::string_view kProxy = "com.apple.mobile.installation_proxy";

// The device ports the simulated usbmuxd was asked to connect to, in order.
std::vector<int> connectedPorts(const testing::DeviceSim& sim) {
  std::vector<int> ports;
  for (const auto& p : sim.muxRequests()) {
    Value m(p.message);
    if (stringFromAny(m.find("MessageType")) != "Connect") continue;
    int swapped = static_cast<int>(intFromAny(m.find("PortNumber")));
    ports.push_back(static_cast<int>(muxPortNumber(swapped)));  // the swap is its own inverse
  }
  return ports;
}

struct PortCase {
  const char* name;
  Value port;  // null: "Port" left out of the reply
  std::string error;
};

const std::vector<PortCase>& badPorts() {
  static const std::vector<PortCase> cases = {
      {"no Port", Value(), "StartService for com.apple.mobile.installation_proxy gave no port"},
      {"Port 0", Value(std::uint64_t{0}),
       "StartService for com.apple.mobile.installation_proxy gave no usable port: 0 (uint64)"},
      {"negative Port", Value(std::int64_t{-1}),
       "StartService for com.apple.mobile.installation_proxy gave no usable port: -1 (int64)"},
      // 70000 cut to 16 bits would be 4464, a port lockdownd never named.
      {"Port beyond 65535", Value(std::uint64_t{70000}),
       "StartService for com.apple.mobile.installation_proxy gave no usable port: 70000 (uint64)"},
      {"Port as text", Value("49152"),
       "StartService for com.apple.mobile.installation_proxy gave no usable port: 49152 (string)"},
      {"Port as data", Value(Bytes{0xC0, 0x00}),
       "StartService for com.apple.mobile.installation_proxy gave no usable port: [192 0] ([]uint8)"},
  };
  return cases;
}

class StartServicePort : public testing::SimTest {};

TEST_F(StartServicePort, UnusablePortIsRefusedWithoutAConnect) {
  for (const auto& c : badPorts()) {
    SCOPED_TRACE(c.name);
    SimDevice d = exampleDevice(1, "u");
    d.faults.startServicePort = c.port;
    startSim({d});
    auto before = countResources();
    {
      auto s = lockdownSession(1, "u");
      ASSERT_TRUE(s.has_value()) << s.error().message();
      ::testing::internal::CaptureStderr();
      auto svc = startLockdownService(s->client, 1, s->pairRecord, kProxy);
      std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(svc.has_value());
      EXPECT_EQ(svc.error().message(), c.error);
      EXPECT_TRUE(svc.error().is(ErrorKind::protocol));
      // The reply is still logged whole before it is judged.
      EXPECT_THAT(log, ::testing::HasSubstr("[ios] StartService response: "));

      // Only lockdownd was connected to; nothing went out for the service.
      EXPECT_EQ(connectedPorts(*sim_), std::vector<int>{62078});
      // The session stays open for its owner and still answers.
      ASSERT_TRUE(s->client.send(getValueRequest()).has_value());
      EXPECT_TRUE(s->client.recv().has_value());
      // Only the session is open at the simulator once it has seen the pair-record connection end.
      for (int i = 0; i < 300 && sim_->openConnections() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(sim_->openConnections(), 1u);
    }
    expectNothingLeft(before);
  }
}

TEST_F(StartServicePort, UsablePortsAtTheEdgesAreConnected) {
  // A port lockdownd names is taken as it is, at both ends of the range and as a
  // whole real; the simulator refuses ports it did not open, so the refusal
  // proves the Connect went to exactly that port.
  struct Case {
    const char* name;
    Value port;
    int connected;
  };
  const Case cases[] = {
      {"Port 1", Value(std::uint64_t{1}), 1},
      {"Port 65535", Value(std::uint64_t{65535}), 65535},
      {"Port as a real", Value(49153.0), 49153},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice d = exampleDevice(1, "u");
    d.faults.startServicePort = c.port;
    startSim({d});
    auto s = lockdownSession(1, "u");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto svc = startLockdownService(s->client, 1, s->pairRecord, kProxy);
    ASSERT_FALSE(svc.has_value());
    EXPECT_EQ(svc.error().message(), fmt::format("usbmuxd connect failed for port {}: 3", c.connected));
    EXPECT_EQ(connectedPorts(*sim_), (std::vector<int>{62078, c.connected}));
  }
}

TEST_F(StartServicePort, InstalledAppsFailWithThePortError) {
  SimDevice d = exampleDevice(1, "u");
  d.faults.startServicePort = Value(std::uint64_t{0});
  startSim({d});
  auto before = countResources();
  auto apps = fetchInstalledApps(0, "u");
  ASSERT_FALSE(apps.has_value());
  EXPECT_EQ(apps.error().message(),
            "StartService for com.apple.mobile.installation_proxy gave no usable port: 0 (uint64)");
  EXPECT_EQ(connectedPorts(*sim_), std::vector<int>{62078});
  expectNothingLeft(before);
}

}  // namespace
}  // namespace corvane
