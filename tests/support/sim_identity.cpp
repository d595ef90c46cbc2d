// The certificates and keys of the simulated pair records, made with OpenSSL.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "device_sim.hpp"

namespace corvane::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// simIdentity has no way to report an error, so any failure ends the process.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "simulated pair record: %s failed\n", what);
  std::abort();
}

KeyPtr makeKey() {
  KeyPtr k(EVP_RSA_gen(2048));
  if (!k) fail("EVP_RSA_gen");
  return k;
}

// Passing the issuer lets extensions that refer to it be filled in, and "hash" is computed from
// the certificate's public key, so the key must be set first.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for |key| named |cn|, signed by |issuerKey| (self-signed when
// |issuer| is null), valid for ten years.
CertPtr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  // Zero-based: 2 means an X.509 v3 certificate, needed for the extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock is slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuerCert = issuer ? issuer : cert.get();
  addExtension(cert.get(), issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  // Like the roots of real pair records, the root names no key usage: some hosts
  // present it as their TLS client certificate.
  if (!ca) addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  // Signed last, because any change after signing would invalidate the signature.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) fail("X509_sign");
  return cert;
}

// The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string certPem(X509* c) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), c) != 1) fail("PEM_write_bio_X509");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The traditional "RSA PRIVATE KEY" form, as pair records carry it.
  if (!bio ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("PEM_write_bio_PrivateKey_traditional");
  }
  return bioText(bio.get());
}

SimIdentity makeIdentity() {
  SimIdentity id;
  KeyPtr rootKey = makeKey(), hostKey = makeKey(), deviceKey = makeKey(), strayKey = makeKey();
  // The host and device certificates chain to the root. The stray one is self-signed with its own
  // key, so a peer that trusts only the root rejects it.
  CertPtr root = makeCert(rootKey.get(), "Corvane Simulated Root", nullptr, rootKey.get(), true, 0);
  CertPtr host = makeCert(hostKey.get(), "Corvane Simulated Host", root.get(), rootKey.get(), false, 1);
  CertPtr device = makeCert(deviceKey.get(), "Corvane Simulated Device", root.get(), rootKey.get(), false, 2);
  CertPtr stray = makeCert(strayKey.get(), "Corvane Stray Device", nullptr, strayKey.get(), false, 3);
  id.rootCertPem = certPem(root.get());
  id.rootKeyPem = keyPem(rootKey.get());
  id.hostCertPem = certPem(host.get());
  id.hostKeyPem = keyPem(hostKey.get());
  id.deviceCertPem = certPem(device.get());
  id.deviceKeyPem = keyPem(deviceKey.get());
  id.strayCertPem = certPem(stray.get());
  id.strayKeyPem = keyPem(strayKey.get());
  return id;
}

}  // namespace

const SimIdentity& simIdentity() {
  // A function-local static is built once, on the first call, even with concurrent callers, so
  // every caller shares one set of four generated RSA keys.
  static const SimIdentity id = makeIdentity();
  return id;
}

}  // namespace corvane::testing
