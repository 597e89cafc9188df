/*
 * Builds a throwaway PKI with OpenSSL for TLS tests. NewKey and NewCertificate produce an unsigned
 * P-256 certificate. Each caller then sets the issuer name, adds extensions through AddExtension
 * with the issuer as context, and signs with the issuer's key. TestCA keeps its self-signed key
 * and certificate in Impl and uses them to sign server certificates; SelfSigned runs the same
 * steps with the server's own key. Results leave as PEM strings written through a memory BIO, and
 * any failed OpenSSL call throws through Check.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quorinth::testing {
namespace {

// A failed OpenSSL call in a fixture is a broken test set-up, not a result.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

// Deleters for unique_ptr, so keys, certificates and BIOs are freed on every path, including a
// throw from Check.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// write is any callable that writes into a BIO and returns success; the memory BIO's bytes are
// copied into the string while the BIO, which owns them, is still alive.
std::string ToPem(const auto& write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr && write(bio.get()), "PEM encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string CertPem(X509* cert) {
  return ToPem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert) == 1; });
}

std::string KeyPem(EVP_PKEY* key) {
  return ToPem(
      [key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // No config database, but issuer and subject are set so that "hash" and "keyid:always" can read
  // the keys they derive identifiers from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added, and only
  // then is the result checked.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  Check(added, "X509_add_ext");
}

// A certificate for `subjectKey` named `commonName`, not yet signed: issuer
// name and extensions that refer to the issuer are the caller's.
Cert NewCertificate(EVP_PKEY* subjectKey, const std::string& commonName, std::chrono::seconds notBefore,
                    std::chrono::seconds notAfter) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  Check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
  // Random serials: a verifier that caches by issuer and serial never mixes two runs up.
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // 16 random bytes give 128 bits; clearing the top bit keeps the DER encoding at 16 bytes, with
  // no leading zero needed to mark the serial positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  BN_free(bn);
  // Offsets are seconds from now; the defaults of -1 hour and +24 hours make a certificate valid
  // at once.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(notBefore.count())) != nullptr, "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(notAfter.count())) != nullptr, "notAfter");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
        "subject");
  Check(X509_set_pubkey(cert.get(), subjectKey) == 1, "X509_set_pubkey");
  return cert;
}

std::string SubjectAltNames(const ServerCertificateSpec& spec) {
  std::string names;
  for (const auto& dns : spec.dnsNames) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : spec.ipAddresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  return names;
}

// Marks the certificate as not a CA and usable only for server authentication, with the spec's
// names as its alternative names.
void AddServerExtensions(X509* cert, X509* issuer, const ServerCertificateSpec& spec) {
  AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, issuer, NID_subject_alt_name, SubjectAltNames(spec));
}

// The first DNS name, else the first IP address, else a fixed label.
std::string CommonName(const ServerCertificateSpec& spec) {
  if (!spec.dnsNames.empty()) return spec.dnsNames.front();
  if (!spec.ipAddresses.empty()) return spec.ipAddresses.front();
  return "test server";
}

}  // namespace

struct TestCA::Impl {
  Key key;
  Cert cert;
};

TestCA::TestCA(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = NewKey();
  // The root is valid from an hour ago for 24 hours, the same window as a server spec's defaults.
  impl_->cert = NewCertificate(impl_->key.get(), commonName, -std::chrono::hours(1), std::chrono::hours(24));
  X509* cert = impl_->cert.get();
  Check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer");
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier is what "keyid:always" in Issue copies into each issued
  // certificate.
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  // Signing comes last, since the signature covers the issuer name and every extension added
  // before it.
  Check(X509_sign(cert, impl_->key.get(), EVP_sha256()) > 0, "X509_sign");
}

TestCA::~TestCA() = default;

std::string TestCA::CertificatePem() const {
  return CertPem(impl_->cert.get());
}

// Each call makes a fresh key; the issuer name copies the CA's subject so a verifier can chain the
// certificate to CertificatePem().
ServerIdentity TestCA::Issue(const ServerCertificateSpec& spec) const {
  Key key = NewKey();
  Cert cert = NewCertificate(key.get(), CommonName(spec), spec.notBefore, spec.notAfter);
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get())) == 1, "issuer");
  AddServerExtensions(cert.get(), impl_->cert.get(), spec);
  AddExtension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "X509_sign");
  // Like most servers, it leaves the root out: the client must already trust it.
  return {CertPem(cert.get()), KeyPem(key.get())};
}

// Same steps as Issue, but the certificate names itself as issuer, is signed with its own key, and
// has no authority key identifier.
ServerIdentity SelfSigned(const ServerCertificateSpec& spec) {
  Key key = NewKey();
  Cert cert = NewCertificate(key.get(), CommonName(spec), spec.notBefore, spec.notAfter);
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "issuer");
  AddServerExtensions(cert.get(), cert.get(), spec);
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
  return {CertPem(cert.get()), KeyPem(key.get())};
}

}  // namespace quorinth::testing
