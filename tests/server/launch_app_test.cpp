// "/launch-app" with stand-in tools on a test PATH.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/bridge_process.hpp"
#include "server/raw_http.hpp"

namespace corvane::server {
namespace {

using testing::LiveServer;
using testing::RawResponse;
using testing::TempDir;

class LaunchApp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    savedPath_ = p ? p : "";
    ::setenv("PATH", dir_.path.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  // A stand-in tool that records its arguments and then runs |body|.
  void tool(const std::string& name, const std::string& body) {
    auto path = dir_.path / name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << (dir_.path / "calls").string() << "\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string calls() const { return testing::readFile(dir_.path / "calls"); }
  RawResponse launch(LiveServer& s, std::string_view body) {
    return s.exchange(fmt::format(
        "POST /launch-app HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body));
  }

  TempDir dir_;
  std::string savedPath_;
};

TEST_F(LaunchApp, FirstToolSucceeds) {
  tool("pymobiledevice3", "exit 0");
  tool("ios", "exit 0");
  LiveServer s;
  RawResponse r = launch(s, R"({"bundleID":"com.example.app","udid":"0000-1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"method\":\"pymobiledevice3\",\"status\":\"launched\"}\n");
  EXPECT_EQ(calls(), "pymobiledevice3 developer dvt launch com.example.app\n");  // go-ios never ran
}

TEST_F(LaunchApp, SecondToolSucceedsAfterTheFirstFails) {
  tool("pymobiledevice3", "echo boom; exit 3");
  tool("ios", "exit 0");
  LiveServer s;
  RawResponse r = launch(s, R"({"bundleid":"com.example.app"})");  // keys match without regard to case
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"method\":\"go-ios\",\"status\":\"launched\"}\n");
  // Without "udid" the flag is followed by an empty argument.
  EXPECT_EQ(calls(), "pymobiledevice3 developer dvt launch com.example.app\nios launch com.example.app --udid \n");
}

TEST_F(LaunchApp, BothFailingNameEachCause) {
  tool("pymobiledevice3", "echo '  no device  '; exit 1");
  LiveServer s;
  RawResponse r = launch(s, R"({"bundleID":"b"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "All cross-platform launch methods failed: pymobiledevice3: exit status 1 (no device) | go-ios: exec: "
            "\"ios\": executable file not found in $PATH ()\n");
}

TEST_F(LaunchApp, BothMissing) {
  LiveServer s;
  RawResponse r = launch(s, R"({"bundleID":"b","udid":"u"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "All cross-platform launch methods failed: pymobiledevice3: exec: \"pymobiledevice3\": executable file "
            "not found in $PATH () | go-ios: exec: \"ios\": executable file not found in $PATH ()\n");
}

TEST_F(LaunchApp, OptionLikeArgumentsAreRefusedBeforeAnyToolRuns) {
  tool("pymobiledevice3", "exit 0");
  LiveServer s;
  for (std::string_view body : {R"({"bundleID":"--help"})", R"({"bundleID":"a","udid":"-x"})"}) {
    SCOPED_TRACE(body);
    RawResponse r = launch(s, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("must not begin with \"-\""), std::string::npos) << r.body;
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(LaunchApp, BodyErrors) {
  LiveServer s;
  RawResponse r = launch(s, "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "EOF\n");
  r = launch(s, R"({"deviceID":"seven"})");
  EXPECT_EQ(r.status, 400);
  r = s.exchange("GET /launch-app HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed\n");
}

TEST_F(LaunchApp, AHangingFirstToolUsesUpTheWholeDeadline) {
  tool("pymobiledevice3", "exec /bin/sleep 60");
  tool("ios", "exit 0");
  LiveServer s;
  auto start = std::chrono::steady_clock::now();
  RawResponse r = launch(s, R"({"bundleID":"b","udid":"u"})");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "All cross-platform launch methods failed: pymobiledevice3: signal: killed () | go-ios: context deadline "
            "exceeded ()\n");
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(18));
  EXPECT_EQ(calls(), "pymobiledevice3 developer dvt launch b\n");  // the second never started
}

}  // namespace
}  // namespace corvane::server
