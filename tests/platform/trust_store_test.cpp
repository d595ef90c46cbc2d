/*
 * Checks the localhost certificate trust steps: the certutil command lines for the Windows user
 * Root store and the NSS user database, the default database location, and trustLocalhostCertInNss
 * against FakeCertutil's scripted answers. When cert9.db is missing, the NSS flow creates the
 * database first; it then checks for the nickname. Only when that check fails does it print
 * kMessage, remove older copies until removal fails, and add the certificate. FakeCertutil's call
 * log shows which steps ran and in what order. The last test repeats the flow with the real
 * certutil and openssl, and is skipped when certutil cannot be started.
 */
#include "platform/trust_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "platform/fake_certutil.hpp"
#include "platform/process.hpp"
#include "platform/test_env.hpp"

namespace corvane::platform {
namespace {

using corvane::testing::EnvGuard;
using corvane::testing::FakeCertutil;
using corvane::testing::TempDir;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Expected verbatim on standard output whenever an install is attempted, on the NSS path too.
const std::string kMessage =
    "[Localhost TLS] Installing Corvane certificate. Please accept the Windows security prompt if it "
    "appears.\n";

TEST(TrustStore, CommandLinesOfBothForms) {
  TrustStoreCommands win = trustStoreCommands(TrustStoreForm::windowsUserRoot, "C:\\x y\\localhost.crt");
  EXPECT_EQ(win.check,
            (std::vector<std::string>{"certutil", "-user", "-store", "Root", "Corvane Localhost"}));
  EXPECT_EQ(win.remove,
            (std::vector<std::string>{"certutil", "-delstore", "-user", "Root", "Corvane Localhost"}));
  EXPECT_EQ(win.add,
            (std::vector<std::string>{"certutil", "-addstore", "-user", "Root", "C:\\x y\\localhost.crt"}));
  // NSS sets removeTakesOne, and the install test shows its -D call repeated until it fails; the
  // Windows form does not set it.
  EXPECT_FALSE(win.removeTakesOne);

  TrustStoreCommands nss =
      trustStoreCommands(TrustStoreForm::nssUserDatabase, "/c d/localhost.crt", "/home/u/.pki/nssdb");
  EXPECT_EQ(nss.check, (std::vector<std::string>{"certutil", "-L", "-d", "sql:/home/u/.pki/nssdb", "-n",
                                                 "Corvane Localhost"}));
  EXPECT_EQ(nss.remove, (std::vector<std::string>{"certutil", "-D", "-d", "sql:/home/u/.pki/nssdb", "-n",
                                                  "Corvane Localhost"}));
  EXPECT_EQ(nss.add,
            (std::vector<std::string>{"certutil", "-A", "-d", "sql:/home/u/.pki/nssdb", "-n",
                                      "Corvane Localhost", "-t", "C,,", "-i", "/c d/localhost.crt"}));
  EXPECT_TRUE(nss.removeTakesOne);
}

// The database is expected at $HOME/.pki/nssdb.
TEST(TrustStore, DatabaseIsTheUsersNssDatabase) {
  EnvGuard env;
  env.set("HOME", "/home/someone");
  auto dir = nssUserDatabaseDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "/home/someone/.pki/nssdb");
}

// A database directory that already holds a database, so that only the trust steps run.
std::string existingDatabase(const TempDir& home) {
  // An empty cert9.db is enough for the database to count as existing, so no -N call appears in
  // the log.
  std::string db = home / "nssdb";
  std::filesystem::create_directories(db);
  std::ofstream(db + "/cert9.db") << "";
  return db;
}

TEST(TrustStore, AlreadyTrustedPrintsNothingAndRunsNothingElse) {
  FakeCertutil fake;
  TempDir home;
  std::string db = existingDatabase(home);
  // The check exits 0, so the certificate counts as trusted and the five available removals are
  // never used.
  fake.answer(0, 5, 0, "");
  CaptureStdout();
  Status s = trustLocalhostCertInNss("/c/localhost.crt", db);
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"-L|-d|sql:" + db + "|-n|Corvane Localhost|"}));
}

TEST(TrustStore, InstallRemovesEveryOlderCertificateThenAdds) {
  FakeCertutil fake;
  TempDir home;
  std::string db = existingDatabase(home);
  // The check exits 255, meaning not trusted, and two removals succeed; the log shows three -D
  // calls, the third failing and ending the loop, then one -A.
  fake.answer(255, 2, 0, "added\n");
  CaptureStdout();
  Status s = trustLocalhostCertInNss("/c d/localhost.crt", db);
  EXPECT_EQ(GetCapturedStdout(), kMessage);
  ASSERT_TRUE(s) << s.error().message();
  const std::string d = "-D|-d|sql:" + db + "|-n|Corvane Localhost|";
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                              "-L|-d|sql:" + db + "|-n|Corvane Localhost|", d, d, d,
                              "-A|-d|sql:" + db + "|-n|Corvane Localhost|-t|C,,|-i|/c d/localhost.crt|"}));
}

TEST(TrustStore, FailingAddGivesTheErrorAndTheToolsOutput) {
  FakeCertutil fake;
  TempDir home;
  std::string db = existingDatabase(home);
  // The add exits 3 with two lines of output. The message joins the prefix, the exit error and the
  // full output with ": ", and the exit error remains as the cause.
  fake.answer(255, 0, 3, "certutil: unable to open \"x\"\nsecond line\n");
  CaptureStdout();
  Status s = trustLocalhostCertInNss("/c/localhost.crt", db);
  EXPECT_EQ(GetCapturedStdout(), kMessage);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "windows trust failed: exit status 3: certutil: unable to open \"x\"\nsecond line\n");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "exit status 3");
}

// PATH holds only an empty directory. The check cannot start either, yet kMessage is printed and
// the add is what fails, so a check that fails to start is handled like an untrusted certificate.
// The error keeps the notFound kind and ends with ": " followed by empty output.
TEST(TrustStore, MissingToolFailsTheAddWithTheStartError) {
  TempDir home, emptyBin;
  std::string db = existingDatabase(home);
  EnvGuard env;
  env.set("PATH", emptyBin.path());
  CaptureStdout();
  Status s = trustLocalhostCertInNss("/c/localhost.crt", db);
  EXPECT_EQ(GetCapturedStdout(), kMessage);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "windows trust failed: exec: \"certutil\": executable file not found in $PATH: ");
  EXPECT_TRUE(s.error().is(ErrorKind::notFound));

  // Without a database the creation is the first thing to fail.
  s = trustLocalhostCertInNss("/c/localhost.crt", home / "fresh");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create trust database " + (home / "fresh") +
                                     ": exec: \"certutil\": executable file not found in $PATH: ");
}

// The missing directory is created with mode 0700, and -N with --empty-password runs before the
// check; the check exits 0, so nothing else runs.
TEST(TrustStore, MissingDatabaseIsCreatedPrivateAndEmptyFirst) {
  FakeCertutil fake;
  TempDir home;
  std::string db = home / ".pki/nssdb";
  fake.answer(0, 0, 0, "");
  Status s = trustLocalhostCertInNss("/c/localhost.crt", db);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"-N|-d|sql:" + db + "|--empty-password|",
                                                    "-L|-d|sql:" + db + "|-n|Corvane Localhost|"}));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file where the directory belongs is reported with the failing call.
  std::ofstream(home / "blocked") << "x";
  // A regular file where a parent directory belongs makes directory creation fail with ENOTDIR,
  // reported against the blocking path.
  s = trustLocalhostCertInNss("/c/localhost.crt", home / "blocked/nssdb");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create trust database " + (home / "blocked/nssdb") + ": mkdir " +
                                     (home / "blocked") + ": Not a directory");
}

// The real NSS tool against a database in a temporary home directory.
TEST(TrustStore, RealNssDatabaseTrustsTheCertificateOnce) {
  // certutil -H is run only to learn whether the tool can be started; its output is discarded, and
  // only a notFound error skips the test.
  ProcessRun probe = runProcessCollecting({"certutil", "-H"}, {.collectOutput = false});
  if (probe.error && probe.error->is(ErrorKind::notFound)) {
    GTEST_SKIP() << "NSS certutil (Debian package libnss3-tools) is not installed";
  }
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path());
  std::string cert = home / "localhost.crt";
  // A self-signed certificate valid for two days, whose CN matches the nickname string used by the
  // trust steps.
  auto made =
      runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", home / "k.pem",
                  "-out", cert, "-days", "2", "-subj", "/O=Corvane/CN=Corvane Localhost"},
                 {});
  ASSERT_TRUE(made) << made.error().message();

  CaptureStdout();
  // trustLocalhostCert locates the database under the temporary HOME, which is where the listing
  // below looks for it.
  Status s = trustLocalhostCert(cert);
  EXPECT_EQ(GetCapturedStdout(), kMessage);
  ASSERT_TRUE(s) << s.error().message();

  std::string db = home / ".pki/nssdb";
  auto list = runProcess({"certutil", "-L", "-d", "sql:" + db}, {});
  ASSERT_TRUE(list) << list.error().message();
  // The listing must show the nickname with the trust flags C,,.
  EXPECT_TRUE(std::regex_search(list->output, std::regex("\nCorvane Localhost +C,, *\n"))) << list->output;

  CaptureStdout();
  // A second call finds the certificate already trusted and prints nothing.
  s = trustLocalhostCert(cert);
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_TRUE(s) << s.error().message();
}

}  // namespace
}  // namespace corvane::platform
