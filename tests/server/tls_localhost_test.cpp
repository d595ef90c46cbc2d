#include "server/tls_localhost.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/test_env.hpp"

namespace corvane::server {
namespace {

using corvane::testing::EnvGuard;
using corvane::testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
std::unique_ptr<X509, X509Free> loadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return std::unique_ptr<X509, X509Free>(x);
}
std::unique_ptr<EVP_PKEY, PkeyFree> loadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return std::unique_ptr<EVP_PKEY, PkeyFree>(k);
}

std::string nameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

bool critical(X509* x, int nid) {
  int i = X509_get_ext_by_NID(x, nid, -1);
  return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, i)) == 1;
}

// Every row of the certificate table, read back with OpenSSL.
TEST(LocalhostTLS, GeneratedCertificateHasEveryPropertyOfTheTable) {
  TempDir dir;
  std::string certPath = dir / "Corvane/tls/localhost.crt", keyPath = dir / "Corvane/tls/localhost.key";
  std::time_t before = std::time(nullptr);
  Status s = generateLocalhostTLSCert(certPath, keyPath);
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(s) << s.error().message();

  auto cert = loadCert(certPath);
  ASSERT_TRUE(cert);
  X509* x = cert.get();
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);

  // Key: RSA, 2048 bits; the key file is its PKCS #1 form and belongs to the certificate.
  EVP_PKEY* pub = X509_get0_pubkey(x);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  std::string keyText = readFile(keyPath);
  EXPECT_TRUE(keyText.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << keyText.substr(0, 40);
  EXPECT_TRUE(keyText.ends_with("-----END RSA PRIVATE KEY-----\n"));
  auto key = loadKey(keyPath);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
  std::string certText = readFile(certPath);
  EXPECT_TRUE(certText.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(certText.find("-----BEGIN", 1), std::string::npos) << "one PEM block only";

  // Serial: non-negative, at most 128 bits.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Names: subject equals issuer.
  EXPECT_EQ(nameEntry(X509_get_subject_name(x), NID_commonName), "Corvane Localhost");
  EXPECT_EQ(nameEntry(X509_get_subject_name(x), NID_organizationName), "Corvane");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

  // Validity: from one hour before generation, for 87600 hours.
  time_t nb = before - 3600 - 1, na = after - 3600 + 1;
  EXPECT_GE(X509_cmp_time(X509_get0_notBefore(x), &nb), 0);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(x), &na), 0);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 0);

  // Usages and constraints.
  EXPECT_EQ(X509_get_key_usage(x),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  EXPECT_TRUE(critical(x, NID_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_FALSE(critical(x, NID_ext_key_usage));
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr) << "no path-length limit";
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_TRUE(critical(x, NID_basic_constraints));

  // Subject alternative names, in order.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 3);
  GENERAL_NAME* dns = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName)),
                        ASN1_STRING_length(dns->d.dNSName)),
            "localhost");
  const std::pair<int, std::string> ips[] = {{1, std::string("\x7f\0\0\x01", 4)},
                                             {2, std::string(15, '\0') + "\x01"}};
  for (const auto& [i, bytes] : ips) {
    GENERAL_NAME* ip = sk_GENERAL_NAME_value(sans, i);
    ASSERT_EQ(ip->type, GEN_IPADD);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip->d.iPAddress)),
                          ASN1_STRING_length(ip->d.iPAddress)),
              bytes);
  }
  GENERAL_NAMES_free(sans);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);

  // Signature: SHA-256 with RSA, by its own key.
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(x, pub), 1);

  // Files and directories.
  EXPECT_EQ(modeOf(certPath), 0644u);
  EXPECT_EQ(modeOf(keyPath), 0600u);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(dir / "Corvane"), 0755u & ~mask);
  EXPECT_EQ(modeOf(dir / "Corvane/tls"), 0755u & ~mask);
}

TEST(LocalhostTLS, ModesAreExactWhateverTheUmaskOrTheOldFiles) {
  TempDir dir;
  std::string certPath = dir / "localhost.crt", keyPath = dir / "localhost.key";
  std::ofstream(certPath) << "old";
  std::ofstream(keyPath) << "old key that is much longer than nothing";
  ::chmod(certPath.c_str(), 0600);
  ::chmod(keyPath.c_str(), 0666);
  mode_t old = ::umask(077);
  Status s = generateLocalhostTLSCert(certPath, keyPath);
  ::umask(old);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(modeOf(certPath), 0644u);
  EXPECT_EQ(modeOf(keyPath), 0600u);
  EXPECT_TRUE(readFile(keyPath).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto first = loadCert(certPath);
  ASSERT_TRUE(first);

  // A second generation draws a new key and serial.
  ASSERT_TRUE(generateLocalhostTLSCert(certPath, keyPath));
  auto second = loadCert(certPath);
  ASSERT_TRUE(second);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(first.get()), X509_get0_serialNumber(second.get())), 0);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(first.get()), X509_get0_pubkey(second.get())), 1);
}

TEST(LocalhostTLS, GenerationErrorsNameTheStep) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_directories(dir / "adir");
  struct Case {
    std::string name, certPath, keyPath, message;
    bool certWritten;
  } cases[] = {
      {"empty paths", "", "", "open cert path: open : No such file or directory", false},
      {"directory under a file", dir / "file/tls/localhost.crt", dir / "file/tls/localhost.key",
       "mkdir " + (dir / "file") + ": Not a directory", false},
      {"certificate path is a directory", dir / "adir", dir / "k.key",
       "open cert path: open " + (dir / "adir") + ": Is a directory", false},
      {"key path is a directory", dir / "c.crt", dir / "adir",
       "open key path: open " + (dir / "adir") + ": Is a directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = generateLocalhostTLSCert(c.certPath, c.keyPath);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    if (c.certWritten) {
      EXPECT_TRUE(loadCert(c.certPath)) << "the certificate is written before the key";
    }
  }
}

TEST(LocalhostTLS, PathsLiveUnderTheConfigDirectoryAndNeedBothFiles) {
  TempDir config;
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", config.path());
  auto dir = localhostTLSDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, config / "Corvane/tls");

  LocalhostTLSPaths paths = localhostTLSPaths();
  EXPECT_EQ(paths.certPath, config / "Corvane/tls/localhost.crt");
  EXPECT_EQ(paths.keyPath, config / "Corvane/tls/localhost.key");
  EXPECT_FALSE(paths.exist);
  std::filesystem::create_directories(*dir);
  std::ofstream(paths.certPath) << "not even a certificate";
  EXPECT_FALSE(localhostTLSPaths().exist);
  std::ofstream(paths.keyPath) << "";
  EXPECT_TRUE(localhostTLSPaths().exist) << "content is not checked";

  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  dir = localhostTLSDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  paths = localhostTLSPaths();
  EXPECT_EQ(paths.certPath, "");
  EXPECT_EQ(paths.keyPath, "");
  EXPECT_FALSE(paths.exist);
}

}  // namespace
}  // namespace corvane::server
