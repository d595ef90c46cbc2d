// pelko-bridge as a whole process: commands, first start, fallbacks and signals.
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/socket.hpp"
#include "platform/process.hpp"
#include "server/bridge_process.hpp"
#include "server/raw_http.hpp"

namespace corvane::server {
namespace {

using testing::BridgeProcess;
using testing::TempDir;

// The exact /status body when nothing listens at the usbmuxd address, which is the fixture's
// default, hence usbmuxd_ready false.
constexpr std::string_view kStatusNoUsbmuxd =
    "{\"status\":\"ok\",\"version\":\"1.0.0\",\"platform\":\"linux\",\"arch\":\"amd64\",\"usbmuxd_ready\":false}\n";

// Each test gets a fresh TempDir; the bridge's home, configuration, certificates and output files
// all land inside it.
class BridgeProcessTest : public ::testing::Test {
 protected:
  TempDir dir;
  // HOME and XDG_CONFIG_HOME keep the certificate, autostart entry and NSS database out of the
  // real user's home; the usbmuxd address names a socket that does not exist.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir.path / "home").string()},
            {"XDG_CONFIG_HOME", (dir.path / "home/.config").string()},
            {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir.path / "no-usbmuxd").string()}};
  }
  // Where the tests find localhost.crt and localhost.key, below the fixture's XDG_CONFIG_HOME.
  std::filesystem::path tlsDir() const { return dir.path / "home/.config/Corvane/tls"; }
  // Runs a command to completion.
  BridgeProcess run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    auto e = env();
    // |extra| replaces fixture entries key by key, e.g. a test's USBMUXD_SOCKET_ADDRESS overrides
    // the missing-socket one.
    for (auto& [k, v] : extra) e[k] = v;
    // The temporary is built in the caller's variable by guaranteed elision, so only that object's
    // destructor kills the child.
    return BridgeProcess(dir.path, std::move(args), e);
  }
};

TEST_F(BridgeProcessTest, CommandsPrintTheirTextsAndExitStatuses) {
  const std::string help =
      "Corvane v1.0.0\n\nUsage: pelko-bridge [command]\n\nCommands:\n"
      "  (none)      Start the bridge server\n"
      "  install     Register auto-start on login\n"
      "  uninstall   Remove auto-start registration\n"
      "  setup-trust Add UI cert to system/browser trust store (sudo on Linux)\n"
      "  status      Check usbmuxd connectivity\n"
      "  version     Print version info\n"
      "  help        Show this help\n";
  // Only the first argument selects the command: extra words are ignored, names are
  // case-sensitive, and an empty argument is reported as unknown with nothing after the colon.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"help"}, help, "", 0},
      {{"-h"}, help, "", 0},
      {{"--help", "extra"}, help, "", 0},
      {{"version"}, "Corvane v1.0.0 (linux/amd64)\n", "", 0},
      {{"status"}, "usbmuxd: not reachable\nplatform: linux/amd64\n", "", 0},
      {{"status", "--verbose"}, "usbmuxd: not reachable\nplatform: linux/amd64\n", "", 0},
      {{"--version"}, "", "Unknown command: --version\nRun 'pelko-bridge help' for usage.\n", 1},
      {{"Status"}, "", "Unknown command: Status\nRun 'pelko-bridge help' for usage.\n", 1},
      {{"-v"}, "", "Unknown command: -v\nRun 'pelko-bridge help' for usage.\n", 1},
      {{""}, "", "Unknown command: \nRun 'pelko-bridge help' for usage.\n", 1},
  };
  for (const auto& c : cases) {
    // Failures are labelled by the first argument; the empty-argument case shows an empty label.
    SCOPED_TRACE(c.args[0]);
    // All cases share one directory, so output is read right after each wait, before the next run
    // truncates the files.
    auto p = run(c.args);
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.err(), c.err);
  }
}

TEST_F(BridgeProcessTest, StatusSeesAListeningUsbmuxd) {
  auto sock = dir.path / "usbmuxd.sock";
  // The test never accepts on this socket, so "reachable" depends only on the connect succeeding.
  auto l = net::listenUnix(sock.string());
  ASSERT_TRUE(l) << l.error().message();
  auto p = run({"status"}, {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sock.string()}});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), "usbmuxd: reachable\nplatform: linux/amd64\n");
}

TEST_F(BridgeProcessTest, InstallAndUninstall) {
  auto entry = dir.path / "home/.config/autostart/corvane.desktop";
  for (int i = 0; i < 2; ++i) {  // the second install replaces the entry silently
    auto p = run({"install"});
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out(), "Corvane installed for auto-start.\n");
    EXPECT_EQ(p.err(), "");
  }
  // canonical makes the path absolute, so the entry must name the bridge by its full resolved
  // path.
  EXPECT_NE(testing::readFile(entry).find("Exec=" + std::filesystem::canonical(corvane::testing::bridgePath()).string()),
            std::string::npos);
  auto u = run({"uninstall"});
  EXPECT_EQ(u.wait(), 0);
  EXPECT_EQ(u.out(), "Corvane auto-start removed.\n");
  EXPECT_FALSE(std::filesystem::exists(entry));
  // With no entry left the command fails with status 1; only the prefix is checked, since the rest
  // is the underlying error text.
  auto again = run({"uninstall"});
  EXPECT_EQ(again.wait(), 1);
  EXPECT_EQ(again.out(), "");
  EXPECT_TRUE(again.err().starts_with("Uninstall failed: ")) << again.err();
}

TEST_F(BridgeProcessTest, FirstStartMakesTrustsAndServesTheCertificate) {
  auto p = run({});
  ASSERT_TRUE(p.waitListening()) << p.err();
  auto cert = tlsDir() / "localhost.crt";
  auto key = tlsDir() / "localhost.key";
  struct stat st {};
  ASSERT_EQ(::stat(cert.c_str(), &st), 0);
  // The certificate is readable by everyone, the private key only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The certificate as OpenSSL reads it back.
  FILE* f = std::fopen(cert.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(x, nullptr);
  char cn[128] = {};
  // Copies the subject's common name into |cn|, bounded by its 128 bytes.
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Corvane Localhost");
  // The certificate must match localhost and both loopback addresses for clients reaching the
  // bridge by any of those names.
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);
  X509_free(x);

  // curl trusting only this certificate gets the exact status reply.
  auto curl = platform::runProcessCollecting(
      {"curl", "-sS", "--cacert", cert.string(), "https://localhost:51925/status"},
      {true, net::after(std::chrono::seconds(10))});
  // With --cacert naming only the new certificate, a successful request shows the server presents
  // exactly that certificate.
  EXPECT_TRUE(curl.ok()) << curl.result.output;
  EXPECT_EQ(curl.result.output, kStatusNoUsbmuxd);

  // The certificate went into the user's NSS database with trust "C,,".
  auto list = platform::runProcessCollecting(
      {"certutil", "-L", "-d", "sql:" + (dir.path / "home/.pki/nssdb").string()}, {});
  EXPECT_TRUE(list.ok()) << list.result.output;
  EXPECT_NE(list.result.output.find("Corvane Localhost"), std::string::npos) << list.result.output;
  EXPECT_NE(list.result.output.find("C,,"), std::string::npos);

  // SIGINT must end in a graceful shutdown with status 0, shown by the "Shutting down" and
  // "stopped" log lines.
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  std::string log = p.err();
  // The log goes to stderr; each line is checked for presence only, not order.
  for (std::string_view line : {"TLS certificate not found, generating...", "Corvane v1.0.0 starting on 127.0.0.1:51925",
                                "Platform: linux/amd64", "usbmuxd: not reachable (is an iOS device connected?)",
                                "TLS enabled with certificate ", "Shutting down...", "Corvane stopped."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The trust installer reports on stdout, not in the stderr log.
  EXPECT_NE(p.out().find("[Localhost TLS] Installing Corvane certificate."), std::string::npos);

  // A second start finds the pair: nothing is generated and the trust store is not asked.
  auto again = run({});
  ASSERT_TRUE(again.waitListening()) << again.err();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(again.err().find("generating"), std::string::npos);
  // Empty stdout shows the trust installer did not run again.
  EXPECT_EQ(again.out(), "");
  EXPECT_NE(again.err().find("Shutting down..."), std::string::npos);
  EXPECT_NE(again.err().find("Corvane stopped."), std::string::npos);
}

TEST_F(BridgeProcessTest, UnwritableConfigurationFallsBackToPlainHTTP) {
  std::filesystem::create_directories(dir.path / "home");
  // A regular file stands where the configuration directory should be, so the TLS directory cannot
  // be created.
  std::ofstream(dir.path / "home/not-a-dir") << "x";
  auto p = run({}, {{"XDG_CONFIG_HOME", (dir.path / "home/not-a-dir").string()}});
  ASSERT_TRUE(p.waitListening()) << p.err();
  auto curl = platform::runProcessCollecting({"curl", "-sS", "http://127.0.0.1:51925/status"},
                                             {true, net::after(std::chrono::seconds(10))});
  EXPECT_EQ(curl.result.output, kStatusNoUsbmuxd);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.err().find("Warning: TLS setup failed: "), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("TLS certificate not configured, falling back to plain HTTP"), std::string::npos);
}

TEST_F(BridgeProcessTest, CorruptCertificateFilesEndWithServerError) {
  std::filesystem::create_directories(tlsDir());
  std::ofstream(tlsDir() / "localhost.crt") << "not a certificate";
  std::ofstream(tlsDir() / "localhost.key") << "not a key";
  // Both files exist, so nothing is regenerated; loading them fails and the process exits 1 before
  // logging "Corvane stopped."
  auto p = run({});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("Server error: "), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("Corvane stopped."), std::string::npos);
}

TEST_F(BridgeProcessTest, PortInUseEndsWithServerError) {
  // |l| holds the port for the whole test, so the bridge's own bind must fail.
  auto l = net::listenTCP("127.0.0.1", 51925);
  ASSERT_TRUE(l) << l.error().message();
  // No directory can be created below /dev/null, so this run cannot touch any certificate files;
  // the error text expected is the bind failure.
  auto p = run({}, {{"XDG_CONFIG_HOME", "/dev/null/none"}});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("Server error: "), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("address already in use"), std::string::npos) << p.err();
}

TEST_F(BridgeProcessTest, SetupTrustMakesAndTrustsTheCertificate) {
  // setup-trust creates the pair in the fixture's TLS directory and trusts it, without starting
  // the server.
  auto p = run({"setup-trust"});
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_TRUE(std::filesystem::exists(tlsDir() / "localhost.key"));
  // Already trusted: the second run prints nothing.
  auto again = run({"setup-trust"});
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(again.out(), "");
  EXPECT_EQ(again.err(), "");
  // A configuration directory that cannot be made fails the command.
  auto bad = run({"setup-trust"}, {{"XDG_CONFIG_HOME", "/dev/null/none"}});
  EXPECT_EQ(bad.wait(), 1);
  // The nested prefix shows certificate generation is the step that failed.
  EXPECT_TRUE(bad.err().starts_with("Setup trust failed: failed to generate cert: ")) << bad.err();
}

}  // namespace
}  // namespace corvane::server
