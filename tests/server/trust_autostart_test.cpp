#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/autostart.hpp"
#include "platform/fake_certutil.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/test_env.hpp"
#include "server/autostart.hpp"
#include "server/tls_localhost.hpp"
#include "server/trust_setup.hpp"

namespace corvane::server {
namespace {

using corvane::testing::EnvGuard;
using corvane::testing::FakeCertutil;
using corvane::testing::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

const std::string kInstallMessage =
    "[Localhost TLS] Installing Corvane certificate. Please accept the Windows security prompt if it "
    "appears.\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A home and configuration directory of the test's own, with an NSS database already there
// (so that the stand-in tool only sees the trust steps) and the stand-in certutil on $PATH.
class LocalhostTrust : public ::testing::Test {
 protected:
  LocalhostTrust() {
    env_.set("HOME", home_.path());
    env_.set("XDG_CONFIG_HOME", home_ / "config");
    std::filesystem::create_directories(home_ / ".pki/nssdb");
    std::ofstream(home_ / ".pki/nssdb/cert9.db") << "";
  }
  std::string certPath() const { return home_ / "config/Corvane/tls/localhost.crt"; }
  std::string keyPath() const { return home_ / "config/Corvane/tls/localhost.key"; }
  std::string db() const { return "sql:" + (home_ / ".pki/nssdb"); }

  FakeCertutil fake_;
  TempDir home_;
  EnvGuard env_;
};

TEST_F(LocalhostTrust, StartWithBothFilesGeneratesNothingAndRunsNoTool) {
  ASSERT_TRUE(generateLocalhostTLSCert(certPath(), keyPath()));
  std::string cert = readFile(certPath()), key = readFile(keyPath());
  CaptureStdout();
  CaptureStderr();
  LocalhostTLSChoice choice = prepareLocalhostTLS();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_TRUE(choice.enabled);
  EXPECT_EQ(choice.certPath, certPath());
  EXPECT_EQ(choice.keyPath, keyPath());
  EXPECT_EQ(readFile(certPath()), cert);
  EXPECT_EQ(readFile(keyPath()), key);
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(LocalhostTrust, StartWithoutFilesGeneratesAndTrustsTheNewCertificate) {
  fake_.answer(255, 0, 0, "");
  CaptureStdout();
  CaptureStderr();
  LocalhostTLSChoice choice = prepareLocalhostTLS();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(GetCapturedStdout(), kInstallMessage);
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d TLS certificate not found, generating\.\.\.\n)")))
      << err;
  EXPECT_TRUE(choice.enabled);
  EXPECT_TRUE(localhostTLSPaths().exist);
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{
                               "-L|-d|" + db() + "|-n|Corvane Localhost|",
                               "-D|-d|" + db() + "|-n|Corvane Localhost|",
                               "-A|-d|" + db() + "|-n|Corvane Localhost|-t|C,,|-i|" + certPath() + "|",
                           }));
}

TEST_F(LocalhostTrust, StartWithOnlyTheCertificateRegeneratesBoth) {
  std::filesystem::create_directories(home_ / "config/Corvane/tls");
  std::ofstream(certPath()) << "stale";
  fake_.answer(0, 0, 0, "");
  CaptureStdout();
  CaptureStderr();
  LocalhostTLSChoice choice = prepareLocalhostTLS();
  GetCapturedStderr();
  EXPECT_EQ(GetCapturedStdout(), "") << "an already trusted name prints nothing";
  EXPECT_TRUE(choice.enabled);
  EXPECT_TRUE(readFile(certPath()).starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(readFile(keyPath()).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"-L|-d|" + db() + "|-n|Corvane Localhost|"}));
}

TEST_F(LocalhostTrust, StartWithFailingGenerationFallsBackToPlainHTTP) {
  std::ofstream(home_ / "config") << "a file where the directory belongs";
  CaptureStdout();
  CaptureStderr();
  LocalhostTLSChoice choice = prepareLocalhostTLS();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(choice.enabled);
  EXPECT_NE(err.find(" TLS certificate not found, generating...\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" Warning: TLS setup failed: mkdir " + (home_ / "config") + ": Not a directory\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(LocalhostTrust, FailedTrustIsOnlyAWarningAtStart) {
  fake_.answer(255, 0, 3, "certutil: bad database\n");
  CaptureStdout();
  Status s = ensureLocalhostTLS();
  std::string out = GetCapturedStdout();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(out, kInstallMessage +
                     "Warning: automatic certificate trust failed: windows trust failed: exit status 3: "
                     "certutil: bad database\n\n");
  EXPECT_TRUE(localhostTLSPaths().exist);
}

TEST_F(LocalhostTrust, SetupTrustRunsTheTrustStepsEveryTime) {
  fake_.answer(0, 0, 0, "");
  CaptureStdout();
  Status s = runSetupTrust();
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(localhostTLSPaths().exist) << "the missing pair is generated";
  std::string cert = readFile(certPath());

  fake_.answer(255, 1, 3, "boom\n");
  CaptureStdout();
  s = runSetupTrust();
  EXPECT_EQ(GetCapturedStdout(), kInstallMessage);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "windows trust failed: exit status 3: boom\n");
  EXPECT_EQ(readFile(certPath()), cert) << "an existing pair is not renewed";
  const std::string check = "-L|-d|" + db() + "|-n|Corvane Localhost|";
  const std::string remove = "-D|-d|" + db() + "|-n|Corvane Localhost|";
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{
                               check, check, remove, remove,
                               "-A|-d|" + db() + "|-n|Corvane Localhost|-t|C,,|-i|" + certPath() + "|"}));
}

TEST_F(LocalhostTrust, SetupTrustReportsAFailedGeneration) {
  std::ofstream(home_ / "config") << "x";
  Status s = runSetupTrust();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to generate cert: mkdir " + (home_ / "config") + ": Not a directory");
  EXPECT_TRUE(fake_.calls().empty());
}

// The real NSS tool: after setup-trust the user's database lists the certificate as a trusted CA.
TEST(SetupTrust, RealNssDatabaseListsTheCertificate) {
  platform::ProcessRun probe = platform::runProcessCollecting({"certutil", "-H"}, {.collectOutput = false});
  if (probe.error && probe.error->is(ErrorKind::notFound)) {
    GTEST_SKIP() << "NSS certutil (Debian package libnss3-tools) is not installed";
  }
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path());
  env.unset("XDG_CONFIG_HOME");
  CaptureStdout();
  Status s = runSetupTrust();
  EXPECT_EQ(GetCapturedStdout(), kInstallMessage);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(std::filesystem::exists(home / ".config/Corvane/tls/localhost.key"));
  auto list = platform::runProcess({"certutil", "-L", "-d", "sql:" + (home / ".pki/nssdb")}, {});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(std::regex_search(list->output, std::regex("\nCorvane Localhost +C,, *\n"))) << list->output;
}

TEST(AutoStartCommand, InstallRegistersThisExecutableAndUninstallRemovesIt) {
  TempDir config;
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", config.path());
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe);

  ASSERT_TRUE(installAutoStart());
  Status s = installAutoStart();
  ASSERT_TRUE(s) << s.error().message();
  std::string entry = readFile(config / "autostart/corvane.desktop");
  EXPECT_EQ(entry, platform::autostartDesktopEntry(*exe));
  EXPECT_NE(entry.find("\nExec=" + platform::desktopExecArgument(*exe) + "\n"), std::string::npos);

  s = uninstallAutoStart();
  ASSERT_TRUE(s) << s.error().message();
  s = uninstallAutoStart();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "unlink " + (config / "autostart/corvane.desktop") + ": No such file or directory");
}

}  // namespace
}  // namespace corvane::server
