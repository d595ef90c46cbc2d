// Certificates made on the spot for TLS tests and benchmarks.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testing {

// A certificate and its private key, both PEM.
struct TestCert {
  // PEM text exactly as written by PEM_write_bio_X509 in makeCert, so several of these can be
  // joined into one multi-certificate root string.
  std::string certPem;
  std::string keyPem;
};

namespace detail {

// Every OpenSSL step in makeCert that is checked ends here, so a failed step throws runtime_error
// with a "test certificate: " prefix instead of returning a half-built TestCert.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// BIO_get_mem_data gives the pointer and length of what has been written so far. That data is not
// NUL-terminated, so the length is used, and the string is a copy that outlives the BIO.
inline std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Parses the first private key in |pem| from a read-only memory BIO over the string. It is
// returned in a shared_ptr freeing with EVP_PKEY_free, the same type makeCert uses for its own
// generated key.
inline std::shared_ptr<EVP_PKEY> readKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                              BIO_free);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  check(k != nullptr, "read key");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Same as readKey but for a certificate. Only the first certificate in |pem| is read.
inline std::shared_ptr<X509> readCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                              BIO_free);
  X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  check(x != nullptr, "read certificate");
  return std::shared_ptr<X509>(x, X509_free);
}

// Builds an extension from OpenSSL's config-style text, such as "critical,CA:TRUE", with issuer
// and subject set in the context. It then appends it after any existing extensions (-1);
// X509_add_ext stores a copy, so the local one is freed.
inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace detail

// Options of a test certificate.
struct CertSpec {
  std::string commonName = "Corvane Test";
  bool ca = false;
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;
  // Passed to EVP_RSA_gen. Each makeCert call generates a fresh key, which is what makes
  // certificates slow to create.
  int rsaBits = 2048;
  // Used by X509_sign for the certificate's own signature, whichever key signs it.
  const EVP_MD* digest = EVP_sha256();
};

// Makes a certificate for |spec| signed by |issuer|, or self-signed when |issuer| is null.
inline TestCert makeCert(const CertSpec& spec, const TestCert* issuer = nullptr) {
  using detail::check;
  // The new certificate's own key pair. When the certificate is self-signed it also signs.
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(static_cast<unsigned>(spec.rsaBits)), EVP_PKEY_free);
  check(key != nullptr, "RSA key");
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // BN_bin2bn reads the bytes as an unsigned number. Clearing the top bit keeps the DER integer
  // within 8 bytes, since a set top bit would need a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour in the past, so a peer whose clock is a little behind still accepts it. It
  // expires 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);

  // Self-signed by default: the certificate is its own issuer and its own key signs. With
  // |issuer|, both are replaced by the parsed issuer, while the public key set above stays the
  // subject's.
  std::shared_ptr<EVP_PKEY> signKey = key;
  std::shared_ptr<X509> issuerCert = cert;
  if (issuer) {
    signKey = detail::readKey(issuer->keyPem);
    issuerCert = detail::readCert(issuer->certPem);
  }
  // Runs after the CN was added, so a self-signed certificate's issuer name equals its full
  // subject name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  if (spec.ca) {
    detail::addExt(cert.get(), issuerCert.get(), NID_basic_constraints, "critical,CA:TRUE");
    detail::addExt(cert.get(), issuerCert.get(), NID_key_usage,
                   "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    detail::addExt(cert.get(), issuerCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  }
  std::string san;
  for (const auto& d : spec.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : spec.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) detail::addExt(cert.get(), issuerCert.get(), NID_subject_alt_name, san.c_str());
  // Signing comes last because the signature covers the names and extensions set above.
  check(X509_sign(cert.get(), signKey.get(), spec.digest) > 0, "sign");

  TestCert out;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(cb.get(), cert.get()) == 1, "write certificate");
  out.certPem = detail::bioText(cb.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
  // The key is written without a cipher, so keyPem is plain PEM that readKey can parse without a
  // password.
  check(PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  out.keyPem = detail::bioText(kb.get());
  return out;
}

// A self-signed root.
inline TestCert makeRoot(std::string commonName, int rsaBits = 2048, const EVP_MD* digest = EVP_sha256()) {
  // A CA: gets CA:TRUE and keyCertSign usage, so makeCert can use it as |issuer| and a verifier
  // accepts it as a root.
  CertSpec s;
  s.commonName = std::move(commonName);
  s.ca = true;
  s.rsaBits = rsaBits;
  s.digest = digest;
  return makeCert(s);
}

// A self-signed certificate for "localhost", 127.0.0.1 and ::1.
inline TestCert makeLocalhostCert() {
  // Self-signed and not a CA (CA:FALSE). A client that trusts this certPem as its root can verify
  // the server by name "localhost" or either loopback address.
  CertSpec s;
  s.commonName = "localhost";
  s.dnsNames = {"localhost"};
  s.ipAddresses = {"127.0.0.1", "::1"};
  return makeCert(s);
}

}  // namespace corvane::testing
