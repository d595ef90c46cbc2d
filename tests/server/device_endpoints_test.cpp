// "/devices", "/device-info" and "/apps" through the running server against the simulated device.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.hpp"
#include "server/raw_http.hpp"
#include "support/device_sim.hpp"

namespace corvane::server {
namespace {

using corvane::testing::DeviceSim;
using corvane::testing::SimDevice;
using corvane::testing::SimOptions;
using testing::LiveServer;
using testing::RawResponse;

class DeviceEndpoints : public ::testing::Test {
 protected:
  void start(std::vector<SimDevice> devices) {
    SimOptions o;
    o.devices = std::move(devices);
    auto sim = DeviceSim::start(std::move(o));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    ::setenv("USBMUXD_SOCKET_ADDRESS", sim_->address().c_str(), 1);
  }
  void TearDown() override {
    server_.reset();
    sim_.reset();
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  }
  RawResponse post(std::string_view path, std::string_view body) {
    return server_->exchange(fmt::format(
        "POST {} HTTP/1.1\r\nHost: localhost\r\nOrigin: https://corvane.app\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        path, body.size(), body));
  }
  RawResponse get(std::string_view path, std::string_view method = "GET") {
    return server_->exchange(
        fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", method, path));
  }
  std::unique_ptr<DeviceSim> sim_;
  std::unique_ptr<LiveServer> server_ = std::make_unique<LiveServer>();
};

TEST_F(DeviceEndpoints, DevicesListsWhatUsbmuxdLists) {
  SimDevice bare = corvane::testing::exampleDevice(7, "bare-device");
  bare.withProperties = false;
  start({corvane::testing::exampleDevice(3, "00008030-AAAA"), bare});
  RawResponse r = get("/devices");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json::parse(r.body);
  ASSERT_EQ(j["devices"].size(), 2u);
  EXPECT_EQ(j["devices"][0]["deviceID"], 3);
  EXPECT_EQ(j["devices"][0]["udid"], "00008030-AAAA");
  EXPECT_EQ(j["devices"][0]["connectionType"], "USB");
  EXPECT_TRUE(j["devices"][0]["properties"].is_object());
  EXPECT_EQ(j["devices"][1].dump(), "{\"deviceID\":7}");  // no properties: only the number
  EXPECT_EQ(get("/devices", "PUT").status, 405);
}

TEST_F(DeviceEndpoints, DevicesWithoutUsbmuxdIs502) {
  ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd", 1);
  RawResponse r = get("/devices");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("/nonexistent/usbmuxd"), std::string::npos) << r.body;
}

TEST_F(DeviceEndpoints, DeviceInfoAnswersTheDeviceValues) {
  start({corvane::testing::exampleDevice(1)});
  RawResponse r = post("/device-info", R"({"deviceID":1,"udid":"ignored"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://corvane.app");
  auto j = Json::parse(r.body);
  EXPECT_TRUE(j.contains("ProductVersion")) << r.body;
  // An unknown device number: usbmuxd refuses the lockdown connect.
  r = post("/device-info", R"({"deviceID":42})");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("usbmuxd connect failed for port 62078: ")) << r.body;
}

TEST_F(DeviceEndpoints, AppsAreListedSortedAndErrorsAre502) {
  SimDevice d = corvane::testing::exampleDevice(1, "udid-1");
  SimDevice refusing = corvane::testing::exampleDevice(2, "udid-2");
  refusing.faults.browseError = "InstallProxyBroken";
  SimDevice noSession = corvane::testing::exampleDevice(3, "udid-3");
  noSession.faults.startSessionError = "InvalidHostID";
  start({d, refusing, noSession});

  RawResponse r = post("/apps", R"({"udid":"udid-1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto apps = Json::parse(r.body)["apps"];
  ASSERT_FALSE(apps.empty());
  for (std::size_t i = 1; i < apps.size(); ++i) EXPECT_LE(apps[i - 1]["name"], apps[i]["name"]);

  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"udid":"udid-2"})", 502, "installation_proxy browse failed: InstallProxyBroken\n"},
      {R"({"udid":"udid-3"})", 502, "StartSession failed: InvalidHostID\n"},
      {R"({"udid":"nope","deviceID":1})", 502, "could not resolve device for udid nope\n"},
      {R"({"deviceID":9})", 502, "could not resolve device for device id 9\n"},
      {"", 400, "EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    r = post("/apps", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  EXPECT_EQ(get("/apps").status, 405);
}

}  // namespace
}  // namespace corvane::server
