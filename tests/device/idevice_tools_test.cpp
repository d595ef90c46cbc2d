// Independent judges: libimobiledevice's command-line tools talk to the
// simulated device exactly as they talk to a real one, and tools/devicesim serves them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "device/installed_apps.hpp"
#include "device/lockdown.hpp"
#include "device/usbmuxd_client.hpp"
#include "platform/process.hpp"
#include "sim_fixture.hpp"
#include "support/test_paths.hpp"

// Passed to posix_spawn so that devicesim inherits the test's environment.
extern char** environ;

namespace corvane {
namespace {

using testing::exampleDevice;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SimDevice;

// Runs |tool| with |args| against usbmuxd at |address|; skips the test when the tool is missing.
struct ToolRun {
  // Set when /usr/bin/<tool> does not exist; callers then skip instead of failing.
  bool missing = false;
  platform::ProcessRun run;
};
ToolRun runTool(const std::string& address, const std::string& tool, std::vector<std::string> args) {
  // Runs through env so that USBMUXD_SOCKET_ADDRESS is set for the child only, pointing the tool
  // at the simulated usbmuxd.
  std::vector<std::string> argv{"env", "USBMUXD_SOCKET_ADDRESS=" + address, tool};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun r;
  // Only /usr/bin is checked, so a tool installed elsewhere counts as missing.
  if (!std::filesystem::exists("/usr/bin/" + tool)) {
    r.missing = true;
    return r;
  }
  platform::ProcessOptions o;
  // A tool that hangs is stopped after 20 seconds.
  o.deadline = net::after(std::chrono::seconds(20));
  r.run = platform::runProcessCollecting(argv, o);
  return r;
}

class IdeviceTools : public testing::SimTest {};

TEST_F(IdeviceTools, IdeviceinfoReadsTheValuesInATLSSession) {
  startSim({exampleDevice(1, "00008030-001A2B3C4D5E6F70")});
  auto r = runTool(sim_->address(), "ideviceinfo", {"-u", "00008030-001A2B3C4D5E6F70"});
  if (r.missing) GTEST_SKIP() << "ideviceinfo is not installed (Debian package libimobiledevice-utils)";
  ASSERT_TRUE(r.run.ok()) << r.run.error->message() << "\n" << r.run.result.output;
  EXPECT_THAT(r.run.result.output, HasSubstr("ProductVersion: 17.2\n"));
  EXPECT_THAT(r.run.result.output, HasSubstr("UniqueDeviceID: 00008030-001A2B3C4D5E6F70\n"));
  EXPECT_THAT(r.run.result.output, HasSubstr("DeviceName: Simulated iPhone\n"));

  // libimobiledevice opened a session with the pair record and upgraded it; it
  // presents the root certificate and may negotiate TLS 1.3.
  bool sawSession = false, sawTLSRequest = false;
  // Walks the recorded lockdown requests: StartSession must carry the pair record's HostID, and at
  // least one GetValue must arrive over TLS.
  for (const auto& m : sim_->serviceRequests()) {
    std::string req = stringFromAny(Value(m.message).find("Request"));
    if (req == "StartSession") {
      sawSession = true;
      EXPECT_EQ(stringFromAny(Value(m.message).find("HostID")),
                stringFromAny(Value(sim_->pairRecord("00008030-001A2B3C4D5E6F70")).find("HostID")));
    }
    if (req == "GetValue" && m.overTLS) sawTLSRequest = true;
  }
  EXPECT_TRUE(sawSession);
  EXPECT_TRUE(sawTLSRequest);
  auto hs = sim_->handshakes();
  ASSERT_FALSE(hs.empty());
  // The first handshake must have succeeded (empty error), with the client presenting the
  // simulated root as its certificate subject.
  EXPECT_EQ(hs[0].error, "");
  EXPECT_EQ(hs[0].clientSubject, "/CN=Corvane Simulated Root");
}

TEST_F(IdeviceTools, IdeviceinfoAgreesWithFetchDeviceInfo) {
  startSim({exampleDevice(1, "udid-a")});
  auto r = runTool(sim_->address(), "ideviceinfo", {"-u", "udid-a", "-k", "ProductType"});
  if (r.missing) GTEST_SKIP() << "ideviceinfo is not installed (Debian package libimobiledevice-utils)";
  ASSERT_TRUE(r.run.ok()) << r.run.result.output;
  auto info = fetchDeviceInfo(1);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  // With -k the tool prints only the value and a newline, so the whole output can be compared.
  EXPECT_EQ(r.run.result.output, stringFromAny(Value(*info).find("ProductType")) + "\n");
}

TEST_F(IdeviceTools, IdeviceinstallerListsTheUserApps) {
  startSim({exampleDevice(1, "udid-b")});
  auto r = runTool(sim_->address(), "ideviceinstaller", {"-u", "udid-b", "-l"});
  if (r.missing) GTEST_SKIP() << "ideviceinstaller is not installed (Debian package ideviceinstaller)";
  ASSERT_TRUE(r.run.ok()) << r.run.error->message() << "\n" << r.run.result.output;
  const std::string& out = r.run.result.output;
  EXPECT_THAT(out, HasSubstr("CFBundleIdentifier, CFBundleVersion, CFBundleDisplayName\n"));
  EXPECT_THAT(out, HasSubstr("com.example.notes, \"100\", \"Notes Plus\"\n"));
  EXPECT_THAT(out, HasSubstr("com.example.alpha, \"100\", \"Alpha\"\n"));
  // ideviceinstaller -l asked for user apps only, so a system app must not appear.
  EXPECT_THAT(out, Not(HasSubstr("com.apple.mobilesafari")));  // a system app; it asked for "User"

  // The same device through our client: every app, system ones included.
  auto apps = fetchInstalledApps(1, "udid-b");
  ASSERT_TRUE(apps.has_value()) << apps.error().message();
  // Our client's list holds all five example apps.
  EXPECT_EQ(apps->size(), 5u);
}

// tools/devicesim serving the devices of |devicesJSON| on a socket in a fresh
// directory; stop() terminates it and reports how it ended.
class DevicesimProcess {
 public:
  explicit DevicesimProcess(const std::string& devicesJSON) {
    // mkdtemp fills in the XXXXXX in place; if it fails, dir_ stays empty and pid_ stays 0, so
    // started() reports false.
    char dir[] = "/tmp/corvane-devicesim-test-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    socket_ = dir_ + "/usbmuxd";
    std::string devices = dir_ + "/devices.json";
    std::FILE* f = std::fopen(devices.c_str(), "w");
    if (!f) return;
    std::fputs(devicesJSON.c_str(), f);
    std::fclose(f);
    std::string tool = testing::toolsDir() + "/devicesim";
    std::vector<std::string> args{tool, "--socket", socket_, "--devices", devices};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must outlive the posix_spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return;
    }
    struct stat st {};
    // Waits up to 500 times 20 ms, about 10 s, for devicesim to create its socket; the constructor
    // goes on either way, and a later tool run fails if the socket never appeared.
    for (int i = 0; i < 500 && ::stat(socket_.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~DevicesimProcess() {
    // Stops the process before removing its directory; the error_code overload keeps remove_all
    // from throwing.
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool started() const { return pid_ > 0; }
  std::string address() const { return "UNIX:" + socket_; }
  // The wait status after SIGTERM, or -1 when it was not running.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, 0);
    // Clearing pid_ makes a second stop, such as the destructor's, return -1 without signalling
    // again.
    pid_ = 0;
    // Gives -1 if waitpid failed.
    return got > 0 ? status : -1;
  }

 private:
  std::string dir_, socket_;
  pid_t pid_ = 0;
};

TEST(Devicesim, ServesIdeviceinfoUntilTerminated) {
  if (!std::filesystem::exists("/usr/bin/ideviceinfo")) {
    GTEST_SKIP() << "ideviceinfo is not installed (Debian package libimobiledevice-utils)";
  }
  ASSERT_TRUE(std::filesystem::exists(testing::toolsDir() + "/devicesim")) << "devicesim is not built";
  DevicesimProcess sim(
      R"({"devices":[{"deviceNumber":5,"udid":"tool-udid","values":{"ProductVersion":"16.7.2"}}]})");
  ASSERT_TRUE(sim.started());
  auto r = runTool(sim.address(), "ideviceinfo", {"-u", "tool-udid", "-k", "ProductVersion"});
  // Stopped right after the tool ran, so the status shows how devicesim ends on SIGTERM: exited,
  // with code 0.
  int status = sim.stop();
  ASSERT_TRUE(r.run.ok()) << r.run.result.output;
  EXPECT_EQ(r.run.result.output, "16.7.2\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Devicesim, GeneratedAppsAndAPortlessStartService) {
  if (!std::filesystem::exists("/usr/bin/ideviceinstaller")) {
    GTEST_SKIP() << "ideviceinstaller is not installed (Debian package ideviceinstaller)";
  }
  ASSERT_TRUE(std::filesystem::exists(testing::toolsDir() + "/devicesim")) << "devicesim is not built";
  // 30 generated apps in place of the example ones, listed in batches of 7.
  DevicesimProcess sim(
      R"({"devices":[{"deviceNumber":1,"udid":"gen","apps":[],"generatedApps":30,"browseBatch":7},)"
      R"({"deviceNumber":2,"udid":"portless","faults":{"startServicePort":null}}]})");
  ASSERT_TRUE(sim.started());
  auto r = runTool(sim.address(), "ideviceinstaller", {"-u", "gen", "-l", "-o", "list_all"});
  ASSERT_TRUE(r.run.ok()) << r.run.result.output;
  const std::string& out = r.run.result.output;
  // One header line plus one line per generated app gives 31 newlines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 31) << out;  // the header and 30 apps
  EXPECT_THAT(out, HasSubstr("com.example.vendor0.app0, \"1000\", \"Example App 0\"\n"));
  // The version is 1000 plus the app's index: app0 has 1000 and app29 has 1029.
  EXPECT_THAT(out, HasSubstr("com.example.vendor12.app29, \"1029\", \"Example App 29\"\n"));

  // Our client refuses the StartService reply that names no port.
  ::setenv("USBMUXD_SOCKET_ADDRESS", sim.address().c_str(), 1);
  auto apps = fetchInstalledApps(0, "portless");
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  ASSERT_FALSE(apps.has_value());
  // The error names the service whose StartService reply lacked a port.
  EXPECT_EQ(apps.error().message(), "StartService for com.apple.mobile.installation_proxy gave no port");
}

}  // namespace
}  // namespace corvane
