/*
 * Builds a self-signed RSA certificate for localhost, stores it on disk, and decides at start-up
 * whether the server uses TLS. generateLocalhostTLSCert drives the build: the helpers in the
 * anonymous namespace add the key, a random serial, the names, the validity, the extensions and
 * the signature to one X509 object, then each PEM text is written to its file. OpenSSL objects are
 * held by unique_ptr aliases whose deleter calls the matching free function, and failed OpenSSL
 * calls are reported through opensslError. localhostTLSPaths is the shared existence check that
 * ensureLocalhostTLS and prepareLocalhostTLS consult before generating.
 */
#include "server/tls_localhost.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/trust_store.hpp"

namespace corvane::server {
namespace {

constexpr int kKeyBits = 2048;
// RAND_bytes fills these bytes and BN_bin2bn reads them as an unsigned big-endian number, so the
// serial is never negative.
constexpr int kSerialBytes = 16;  // uniform in 0 to 2^128 - 1
// Sets notBefore one hour in the past, so a client whose clock is slightly behind still finds the
// certificate valid.
constexpr long kBackdateSeconds = 3600;
// 87600 hours is 315,360,000 seconds, which is 3650 days.
constexpr long kValiditySeconds = 87600L * 3600;
constexpr const char* kCommonName = "Corvane Localhost";
constexpr const char* kOrganisation = "Corvane";

// Wraps a free function such as EVP_PKEY_free as a unique_ptr deleter, so every early return below
// releases what was allocated.
template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// The text of OpenSSL's error queue (emptied), or |fallback| when it holds nothing.
Error opensslError(std::string_view fallback) {
  std::string text;
  // ERR_get_error pops entries until it returns 0, so the queue is empty afterwards and later
  // calls do not report stale entries.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    // The _n variant truncates to the 256-byte buffer and always terminates it.
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return Error(text.empty() ? std::string(fallback) : text);
}

Result<PkeyPtr> generateKey() {
  // EVP_RSA_gen returns null on failure; the unique_ptr takes ownership at once.
  PkeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) return opensslError("RSA key generation failed");
  return key;
}

Status drawSerial(X509* cert) {
  unsigned char bytes[kSerialBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return opensslError("random source failed");
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  // Writes straight into the certificate's own serial-number field, which X509_get_serialNumber
  // exposes.
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) {
    return opensslError("serial number encoding failed");
  }
  return {};
}

Status addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  // The certificate is both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // The error names the extension by its value text, for example "extension serverAuth".
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) return opensslError(fmt::format("extension {}", value));
  return {};
}

Status fillAndSign(X509* cert, EVP_PKEY* key) {
  // X509_VERSION_3 is required for the v3 extensions added below.
  if (!X509_set_version(cert, X509_VERSION_3)) return opensslError("set version");
  X509_NAME* name = X509_get_subject_name(cert);
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kOrganisation), -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) ||
      !X509_set_issuer_name(cert, name)) {
    return opensslError("set names");
  }
  std::time_t notBefore = std::time(nullptr) - kBackdateSeconds;
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), notBefore) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), notBefore + kValiditySeconds)) {
    return opensslError("set validity");
  }
  if (!X509_set_pubkey(cert, key)) return opensslError("set public key");
  const std::pair<int, const char*> extensions[] = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
  };
  for (const auto& [nid, value] : extensions) {
    if (Status s = addExtension(cert, nid, value); !s) return s;
  }
  // X509_sign returns the signature length, or 0 or less on failure.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return opensslError("signing failed");
  return {};
}

// The PEM text |write| produces into a memory buffer.
template <typename WriteFn>
Result<std::string> pemText(WriteFn write, std::string_view what) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // |write| returns OpenSSL's int result, where 0 means failure.
  if (!bio || !write(bio.get())) return opensslError(fmt::format("PEM encoding of the {} failed", what));
  char* data = nullptr;
  // The data pointer refers to memory owned by the BIO, so it is copied into the string before the
  // BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Opens |path| with |mode|, writes |text| and closes it; the open error gets |openPrefix|, a
// write or close error |writePrefix|.
Status writeFile(const std::string& path, mode_t mode, const Result<std::string>& text,
                 std::string_view openPrefix, std::string_view writePrefix) {
  auto fd = platform::openForWrite(path, mode);
  if (!fd) return Error::wrap(openPrefix, fd.error());
  // A failed PEM encoding is reported with the write prefix, after the file has been opened.
  if (!text) return Error::wrap(writePrefix, text.error());
  if (Status s = platform::writeAll(fd->get(), *text, path); !s) return Error::wrap(writePrefix, s.error());
  if (Status s = platform::closeChecked(*fd, path); !s) return Error::wrap(writePrefix, s.error());
  return {};
}

}  // namespace

Result<std::string> localhostTLSDir() {
  auto home = platform::userHomeDir();
  if (!home) return home.error();
  auto config = platform::userConfigDir();
  if (!config) return config.error();
  return *config + "/Corvane/tls";
}

LocalhostTLSPaths localhostTLSPaths() {
  auto dir = localhostTLSDir();
  if (!dir) return {};
  // The paths are returned even when the files are missing, so callers can generate into them.
  LocalhostTLSPaths paths{.certPath = *dir + "/localhost.crt", .keyPath = *dir + "/localhost.key"};
  struct stat st {};
  paths.exist = ::stat(paths.certPath.c_str(), &st) == 0 && ::stat(paths.keyPath.c_str(), &st) == 0;
  return paths;
}

Status generateLocalhostTLSCert(const std::string& certPath, const std::string& keyPath) {
  if (Status s = platform::makeDirs(platform::parentDir(certPath), 0755); !s) return s;
  // Clears leftovers so that opensslError only reports errors from this generation.
  ERR_clear_error();

  auto key = generateKey();
  if (!key) return Error::wrap("generate key", key.error());
  X509Ptr cert(X509_new());
  if (!cert) return Error::wrap("create certificate", opensslError("X509_new failed"));
  if (Status s = drawSerial(cert.get()); !s) return Error::wrap("generate serial", s.error());
  if (Status s = fillAndSign(cert.get(), key->get()); !s) return Error::wrap("create certificate", s.error());

  auto certPem = pemText([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }, "certificate");
  // The certificate is written before the key PEM is produced; a failure in the key step leaves
  // the certificate on disk alone.
  if (Status s = writeFile(certPath, 0644, certPem, "open cert path", "write certificate"); !s) return s;
  // The traditional form of an RSA key is PKCS #1 ("RSA PRIVATE KEY").
  auto keyPem = pemText(
      [&](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
      },
      "private key");
  return writeFile(keyPath, 0600, keyPem, "open key path", "write private key");
}

Status ensureLocalhostTLS() {
  LocalhostTLSPaths paths = localhostTLSPaths();
  if (!paths.exist) {
    // The paths may be empty here when the directory is unknown; the mkdir or the file open then
    // reports the error.
    if (Status s = generateLocalhostTLSCert(paths.certPath, paths.keyPath); !s) return s;
  }
  // Trust is attempted on every call, including when the files already existed.
  if (Status s = platform::trustLocalhostCert(paths.certPath); !s) {
    printOut(fmt::format("Warning: automatic certificate trust failed: {}\n", s.error().message()));
  }
  return {};
}

LocalhostTLSChoice prepareLocalhostTLS() {
  LocalhostTLSPaths paths = localhostTLSPaths();
  if (paths.exist) return {.enabled = true, .certPath = paths.certPath, .keyPath = paths.keyPath};
  logLine("TLS certificate not found, generating...");
  if (Status s = ensureLocalhostTLS(); !s) {
    logf("Warning: TLS setup failed: {}", s.error().message());
    return {};
  }
  // The check is repeated because success does not by itself prove that both files are present.
  paths = localhostTLSPaths();
  return {.enabled = paths.exist, .certPath = paths.certPath, .keyPath = paths.keyPath};
}

}  // namespace corvane::server
