// A real browser drives the raw usbmuxd relay over wss: headless Chromium, through
// Playwright, loads a page from a loopback web server, opens a WebSocket to the bridge
// (whose certificate it trusts through the user's NSS database), and exchanges a
// ListDevices packet with the simulated usbmuxd. A page from an origin the bridge
// refuses cannot open the socket.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "server/bridge_process.hpp"
#include "support/device_sim.hpp"

namespace corvane::server {
namespace {

using corvane::testing::DeviceSim;
using corvane::testing::SimOptions;
using testing::BridgeProcess;
using testing::TempDir;

const std::filesystem::path kE2EDir = std::filesystem::path(corvane::testing::sourceDir()) / "tests" / "e2e";

// The JSON after "RESULT " on the script's last report line.
Result<Json> scriptReport(const std::string& output) {
  std::size_t at = output.rfind("RESULT ");
  if (at == std::string::npos) return Error("the script printed no RESULT line");
  std::size_t end = output.find('\n', at);
  std::string text = output.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Error(fmt::format("RESULT is not JSON: {}", e.what()));
  }
}

TEST(BrowserRelay, ChromiumListsDevicesOverWssAndARefusedOriginCannotConnect) {
  if (!std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed (scripts/setup.sh)";
  if (!std::filesystem::exists(kE2EDir / "node_modules" / "playwright-core")) {
    GTEST_SKIP() << "playwright-core is not installed in tests/e2e (scripts/setup.sh)";
  }
  SimOptions o;
  o.devices = {corvane::testing::exampleDevice(7, "00008030-E2EBROWSER")};
  auto sim = DeviceSim::start(std::move(o));
  ASSERT_TRUE(sim) << sim.error().message();

  TempDir dir;
  auto home = dir.path / "home";
  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"XDG_CONFIG_HOME", (home / ".config").string()},
                                         {"USBMUXD_SOCKET_ADDRESS", (*sim)->address()}};
  {
    BridgeProcess trust(dir.path, {"setup-trust"}, env);
    ASSERT_EQ(trust.wait(), 0) << trust.err();
  }
  BridgeProcess bridge(dir.path, {}, env);
  ASSERT_TRUE(bridge.waitListening()) << bridge.err();

  auto runPages = [&](const std::filesystem::path& browserHome) {
    return platform::runProcessCollecting({"env", "HOME=" + browserHome.string(), "node",
                                           (kE2EDir / "ws_relay.mjs").string(), "wss://localhost:51925/ws"},
                                          {true, net::after(std::chrono::seconds(120))});
  };
  auto run = runPages(home);
  // The same pages in a browser whose NSS database does not trust the certificate:
  // the allowed page cannot open the socket either, so the trust is what let it through.
  TempDir untrustedHome;
  auto untrusted = runPages(untrustedHome.path);
  bridge.signal(SIGTERM);
  EXPECT_EQ(bridge.wait(), 0);
  ASSERT_TRUE(run.ok()) << run.error->message() << "\n" << run.result.output;
  auto report = scriptReport(run.result.output);
  ASSERT_TRUE(report) << report.error().message() << "\n" << run.result.output;
  Json pages = (*report)["pages"];
  ASSERT_EQ(pages.size(), 2u) << run.result.output;

  // The allowed page: the socket opened, the reply came back as binary messages, it is
  // the simulator's device list, and the page's close was answered cleanly.
  {
    SCOPED_TRACE("allowed origin");
    Json page = pages[0];
    ASSERT_TRUE(page.contains("report")) << page.dump();
    Json r = page["report"];  // a copy: a missing key reads as null
    EXPECT_TRUE(page["served"].get<std::string>().starts_with("http://localhost:")) << page.dump();
    EXPECT_EQ(r["origin"], page["served"]);
    EXPECT_EQ(r["opened"], true);
    EXPECT_EQ(r["error"], false);
    EXPECT_EQ(r["binary"], true);
    EXPECT_GE(r["messages"].is_number() ? r["messages"].get<int>() : 0, 1) << r.dump();
    ASSERT_TRUE(r["reply"].is_object()) << r.dump();
    EXPECT_EQ(r["reply"]["version"], 1);
    EXPECT_EQ(r["reply"]["type"], 8);
    EXPECT_EQ(r["reply"]["tag"], 41);
    EXPECT_EQ(r["reply"]["devices"].dump(), R"([{"deviceID":7,"udid":"00008030-E2EBROWSER"}])");
    // The bridge answers the page's close with an empty close frame: no status code.
    EXPECT_EQ(r["closeCode"], 1005);
    EXPECT_EQ(r["wasClean"], true);
  }
  // The refused page: the handshake was turned down, nothing was exchanged.
  std::string refusedOrigin;
  {
    SCOPED_TRACE("refused origin");
    Json page = pages[1];
    ASSERT_TRUE(page.contains("report")) << page.dump();
    Json r = page["report"];
    refusedOrigin = r["origin"].is_string() ? r["origin"].get<std::string>() : "";
    EXPECT_TRUE(refusedOrigin.starts_with("http://refused.test:")) << page.dump();
    EXPECT_EQ(r["opened"], false);
    EXPECT_EQ(r["error"], true);
    EXPECT_EQ(r["messages"], 0);
    EXPECT_EQ(r["closeCode"], 1006);
    EXPECT_FALSE(r.contains("timedOut")) << r.dump();
  }
  // Only the allowed page reached usbmuxd, with the page's own bytes.
  auto requests = (*sim)->muxRequests();
  ASSERT_EQ(requests.size(), 1u);
  auto field = [&](std::string_view key) {
    auto it = requests[0].message.find(key);
    return it == requests[0].message.end() ? std::string() : stringFromAny(it->second);
  };
  EXPECT_EQ(field("MessageType"), "ListDevices");
  EXPECT_EQ(field("ProgName"), "corvane-e2e");
  {
    SCOPED_TRACE("untrusted certificate");
    ASSERT_TRUE(untrusted.ok()) << untrusted.error->message() << "\n" << untrusted.result.output;
    auto other = scriptReport(untrusted.result.output);
    ASSERT_TRUE(other) << other.error().message() << "\n" << untrusted.result.output;
    Json r = (*other)["pages"][0]["report"];
    EXPECT_TRUE(r["origin"].is_string() && r["origin"].get<std::string>().starts_with("http://localhost:"))
        << r.dump();
    EXPECT_EQ(r["opened"], false) << r.dump();
    EXPECT_EQ(r["closeCode"], 1006) << r.dump();
  }
  std::string log = bridge.err();
  EXPECT_NE(log.find("[ws] forbidden origin: " + refusedOrigin), std::string::npos) << log;
  EXPECT_NE(log.find("[ws] new connection from 127.0.0.1:"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::server
