/*
 * Builds a two-level certificate chain in memory and returns it as PEM text. MakeTestAuthority
 * generates two P-256 keys, has Issue create a self-signed authority, then passes that certificate
 * and its key back to Issue to sign the server's. The authority has to come first, because the
 * server certificate takes its issuer name and key identifier from it. Failures travel up as error
 * results, and OpenSSL objects are freed by their owning pointers on each return path.
 */
#include "tls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quork::sim {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

// Reports the oldest queued OpenSSL error, then empties the queue so leftovers cannot be blamed on
// a later failure. An empty queue gives "unknown error".
std::unexpected<Error> OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::unexpected(Error(std::string(what) + ": " + text));
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still owns and frees its own object; -1 appends.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Result<CertPtr> Issue(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new());
  if (!cert) return OpenSslError("cannot create certificate");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError("cannot draw serial number");
  // Clearing the top bit keeps the DER integer at 16 bytes at most; a first byte of 0xff becomes
  // 0x7f and needs no leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates clients whose clocks run slow.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quork simulator"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // With no issuer the certificate names itself, so its subject must be filled in before this
  // point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    // pathlen:0 lets this authority sign end certificates but no further authorities. "hash"
    // derives the identifier from the public key set above.
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // "keyid:always" fails unless the signer already carries a subject key identifier, which the
    // ca branch adds.
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return OpenSslError("cannot add certificate extension");
  // Signing comes last because the signature covers all fields and extensions.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return OpenSslError("cannot sign certificate");
  return cert;
}

// Encodes cert if it is non-null, otherwise key, which is written unencrypted.
Result<std::string> Pem(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio) return OpenSslError("cannot create buffer");
  int ok = cert != nullptr ? PEM_write_bio_X509(bio.get(), cert)
                           : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return OpenSslError("cannot write PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's buffer, so the bytes are copied before bio is freed.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Result<TestAuthority> MakeTestAuthority() {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return OpenSslError("cannot generate key");
  Result<CertPtr> ca = Issue(ca_key.get(), "Quork simulator test authority", nullptr, ca_key.get(), true);
  if (!ca) return std::unexpected(ca.error());
  Result<CertPtr> server = Issue(server_key.get(), "127.0.0.1", ca->get(), ca_key.get(), false);
  if (!server) return std::unexpected(server.error());
  TestAuthority out;
  Result<std::string> ca_pem = Pem(ca->get(), nullptr);
  Result<std::string> cert_pem = Pem(server->get(), nullptr);
  Result<std::string> key_pem = Pem(nullptr, server_key.get());
  if (!ca_pem || !cert_pem || !key_pem) return std::unexpected(Error("cannot encode the test certificates"));
  out.ca_cert_pem = std::move(*ca_pem);
  out.server_cert_pem = std::move(*cert_pem);
  // The authority's private key is not returned and is freed on exit, so nothing more can be
  // issued under it.
  out.server_key_pem = std::move(*key_pem);
  return out;
}

}  // namespace quork::sim
