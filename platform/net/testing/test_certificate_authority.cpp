/*
 * Builds X.509 certificates in memory with OpenSSL for tests, each on a fresh EC P-256 key and
 * signed with SHA-256. Every certificate goes through makeCertificate. The authority's constructor
 * makes a self-signed CA certificate, and that CA's key then signs server certificates (issue) and
 * holder certificates (issueHolderCertificate). selfSigned signs a server certificate with the
 * certificate's own key. OpenSSL objects sit in unique_ptrs with the deleters below, so a throw
 * from require partway through still frees what was already allocated. Results leave as PEM
 * strings or DER bytes.
 */
#include "platform/net/testing/test_certificate_authority.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <utility>

namespace platform::net::testing {

namespace {

// Deleters that let unique_ptr own OpenSSL objects, so they are released on every exit, including
// throws from require.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};

using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// Callers turn each OpenSSL return convention (1, greater than 0, non-null) into a bool. A failure
// becomes a runtime_error naming the step, for example "test certificate: serial".
void require(bool ok, const char* step) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + step);
  }
}

Key newKey() {
  // Null library context and property query select OpenSSL's defaults; "EC" with "P-256" fixes the
  // curve.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "key generation");
  return key;
}

struct Extension {
  int nid;
  std::string value;
};

// Signs a certificate for `subjectKey`; without an issuer it signs itself.
// Seconds from now to the first and past the last instant of validity.
struct ValidSpan {
  // Offsets in seconds from the moment of signing; a negative value lies in the past.
  long notBefore;
  long notAfter;
};

constexpr long day = 24 * 60 * 60;

ValidSpan spanOf(Validity validity) {
  // current runs from a day ago to a day ahead, [-86400, +86400]. expired runs from three days ago
  // to one day ago, [-259200, -86400], so it ended a day before now.
  return validity == Validity::current ? ValidSpan{-day, day} : ValidSpan{-3 * day, -day};
}

// Fills in the fields, adds the extensions and signs last. issuerKey must be the private key of
// `issuer`, or `subjectKey` itself when `issuer` is null.
Certificate makeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                            const std::vector<Extension>& extensions, ValidSpan span) {
  Certificate certificate(X509_new());
  require(certificate != nullptr, "allocation");
  X509* x = certificate.get();
  require(X509_set_version(x, X509_VERSION_3) == 1, "version");

  std::unique_ptr<BIGNUM, BignumFree> serial(BN_new());
  // At most 63 random bits, so the serial is non-negative and fits in eight bytes.
  require(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr, "serial");

  // Each bound is set to the current time plus the span's offset.
  require(X509_gmtime_adj(X509_getm_notBefore(x), span.notBefore) != nullptr, "validity");
  require(X509_gmtime_adj(X509_getm_notAfter(x), span.notAfter) != nullptr, "validity");

  X509_NAME* subject = X509_get_subject_name(x);
  require(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
  // Without an issuer the issuer name is the certificate's own subject, which makes it
  // self-issued.
  require(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1, "issuer");
  require(X509_set_pubkey(x, subjectKey) == 1, "public key");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The public key must already be set, because the "hash" subject key identifier hashes it.
  // "keyid:always" copies the issuer certificate's subject key identifier, or the certificate's
  // own when no issuer is given.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& extension : extensions) {
    std::unique_ptr<X509_EXTENSION, ExtensionFree> made(
        X509V3_EXT_conf_nid(nullptr, &context, extension.nid, extension.value.c_str()));
    require(made != nullptr, "extension");
    require(X509_add_ext(x, made.get(), -1) == 1, "extension");
  }
  // Signing comes after every field and extension, since any later change would not be covered by
  // the signature.
  require(X509_sign(x, issuerKey, EVP_sha256()) > 0, "signature");
  return certificate;
}

std::string pemOf(X509* certificate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The memory BIO's data pointer is valid only while the BIO lives, so the bytes are copied into
  // a string before it is freed.
  require(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // Written with no cipher and no passphrase, so the key PEM is unencrypted.
  require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string subjectAltNames(const ServerNames& names) {
  std::string text;
  for (const auto& name : names.dnsNames) {
    text += (text.empty() ? "" : ",") + std::string("DNS:") + name;
  }
  for (const auto& address : names.ipAddresses) {
    text += (text.empty() ? "" : ",") + std::string("IP:") + address;
  }
  return text;
}

// Every server certificate is an end entity allowed digital signatures and server authentication.
// The authority key identifier is omitted for self-signed certificates.
std::vector<Extension> serverExtensions(const ServerNames& names, bool withAuthorityKey) {
  std::vector<Extension> extensions{
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
  };
  if (withAuthorityKey) {
    extensions.push_back({NID_authority_key_identifier, "keyid:always"});
  }
  const auto alternatives = subjectAltNames(names);
  // An empty list adds no subject alternative name extension at all.
  if (!alternatives.empty()) {
    extensions.push_back({NID_subject_alt_name, alternatives});
  }
  return extensions;
}

// Fallback order: explicit name, first DNS name, first address, then "server" when everything is
// empty.
std::string commonNameFor(const ServerNames& names) {
  if (!names.commonName.empty()) {
    return names.commonName;
  }
  if (!names.dnsNames.empty()) {
    return names.dnsNames.front();
  }
  return names.ipAddresses.empty() ? std::string("server") : names.ipAddresses.front();
}

}  // namespace

// The authority's key, its self-signed certificate and that certificate's PEM. Keeping them behind
// a pointer keeps OpenSSL types out of the header.
struct TestCertificateAuthority::Keys {
  Key key;
  Certificate certificate;
  std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  // A critical CA:TRUE with certificate and CRL signing, and no authority key identifier since the
  // certificate is its own issuer.
  keys_->certificate = makeCertificate(commonName, keys_->key.get(), nullptr, keys_->key.get(),
                                       {{NID_basic_constraints, "critical,CA:TRUE"},
                                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                        {NID_subject_key_identifier, "hash"}},
                                       spanOf(Validity::current));
  keys_->pem = pemOf(keys_->certificate.get());
}

// Defaulted here, where Keys is complete, as unique_ptr<Keys> needs. A moved-from authority holds
// a null keys_, so its members must not be called after the move.
TestCertificateAuthority::~TestCertificateAuthority() = default;
TestCertificateAuthority::TestCertificateAuthority(TestCertificateAuthority&&) noexcept = default;
TestCertificateAuthority& TestCertificateAuthority::operator=(TestCertificateAuthority&&) noexcept = default;

const std::string& TestCertificateAuthority::certificatePEM() const { return keys_->pem; }

CertifiedKey TestCertificateAuthority::issue(const ServerNames& names, Validity validity) const {
  // Every call makes a new server key, so two issued certificates never share a key.
  const Key key = newKey();
  const Certificate certificate = makeCertificate(commonNameFor(names), key.get(), keys_->certificate.get(),
                                                  keys_->key.get(), serverExtensions(names, true), spanOf(validity));
  return CertifiedKey{pemOf(certificate.get()), pemOf(key.get())};
}

Bytes TestCertificateAuthority::issueHolderCertificate(ByteView subjectPublicKeyInfo, const std::string& commonName,
                                                       std::chrono::seconds validFor) const {
  // The span is [-86400, validFor]; the 24 h default gives notAfter at +86400 s.
  require(validFor.count() > 0, "validity");
  const unsigned char* cursor = subjectPublicKeyInfo.data();
  const Key key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(subjectPublicKeyInfo.size())));
  // d2i_PUBKEY advances the cursor past what it parsed. Requiring it at the end rejects input with
  // trailing bytes after the SubjectPublicKeyInfo.
  require(key != nullptr && cursor == subjectPublicKeyInfo.data() + subjectPublicKeyInfo.size(), "holder key");
  const Certificate certificate =
      makeCertificate(commonName, key.get(), keys_->certificate.get(), keys_->key.get(),
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature"},
                       {NID_subject_key_identifier, "hash"},
                       {NID_authority_key_identifier, "keyid:always"}},
                      ValidSpan{-day, static_cast<long>(validFor.count())});
  // Two passes: the first, with no output, returns the length; the second writes into the sized
  // buffer and must produce the same count.
  const int length = i2d_X509(certificate.get(), nullptr);
  require(length > 0, "DER");
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  require(i2d_X509(certificate.get(), &out) == length, "DER");
  return der;
}

CertifiedKey TestCertificateAuthority::selfSigned(const ServerNames& names) {
  // The new key signs its own certificate, so no authority trusts it.
  const Key key = newKey();
  const Certificate certificate = makeCertificate(commonNameFor(names), key.get(), nullptr, key.get(),
                                                  serverExtensions(names, false), spanOf(Validity::current));
  return CertifiedKey{pemOf(certificate.get()), pemOf(key.get())};
}

}  // namespace platform::net::testing
