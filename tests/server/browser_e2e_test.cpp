// A real browser trusts the bridge's certificate through the user's NSS database.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "server/bridge_process.hpp"

namespace corvane::server {
namespace {

using testing::BridgeProcess;
using testing::TempDir;

// Loads |url| in headless Chromium with |home| as the user's home (and so its NSS
// database); returns the page's DOM.
std::string chromiumDump(const std::filesystem::path& home, const std::string& url) {
  auto profile = home / "chromium-profile";
  auto run = platform::runProcessCollecting(
      {"env", "HOME=" + home.string(), "chromium", "--headless", "--no-sandbox", "--disable-gpu",
       "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
       "--disable-sync", "--user-data-dir=" + profile.string(), "--dump-dom", url},
      {true, net::after(std::chrono::seconds(60))});
  std::filesystem::remove_all(profile);
  return run.result.output;
}

TEST(BrowserEndToEnd, ChromiumLoadsStatusOverTrustedHTTPS) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
  TempDir dir;
  auto home = dir.path / "home";
  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"XDG_CONFIG_HOME", (home / ".config").string()},
                                         {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir.path / "none").string()}};
  {
    BridgeProcess trust(dir.path, {"setup-trust"}, env);
    ASSERT_EQ(trust.wait(), 0) << trust.err();
  }
  BridgeProcess bridge(dir.path, {}, env);
  ASSERT_TRUE(bridge.waitListening()) << bridge.err();

  std::string dom = chromiumDump(home, "https://localhost:51925/status");
  EXPECT_NE(dom.find("{\"status\":\"ok\",\"version\":\"1.0.0\""), std::string::npos) << dom;

  // The same page for a browser whose database does not trust the certificate: the
  // check above is not passing by accident.
  TempDir other;
  std::string refused = chromiumDump(other.path, "https://localhost:51925/status");
  EXPECT_EQ(refused.find("\"status\":\"ok\""), std::string::npos) << refused;

  bridge.signal(SIGTERM);
  EXPECT_EQ(bridge.wait(), 0);
}

}  // namespace
}  // namespace corvane::server
