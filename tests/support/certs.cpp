/*
 * Makes keys and X.509 certificates in memory with OpenSSL and encodes them as PEM or DER for
 * tests. MakeCert does the main work: MakeCA and Issue only fill in its parameters, and a CA it
 * returns can be the issuer of the next certificate. SelfSignedPEM instead builds a minimal
 * certificate around a key the caller already has.
 */
#include "tests/support/certs.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace support {

namespace {

// Takes over the BIO and frees it. The pointer leads into the BIO's own buffer, so the copy must
// come before the free.
std::string Drain(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so the extension is freed here; -1 appends it.
void AddExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!e) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

void AddName(X509_NAME* name, const char* field, const std::string& value) {
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                             -1, 0);
}

}  // namespace

KeyPtr NewKey(KeyKind kind) {
  switch (kind) {
    case KeyKind::kRSA:
      return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    case KeyKind::kEd25519:
      return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    case KeyKind::kEC:
      break;
  }
  // kEC leaves the switch to reach this line, so every path returns a key.
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Generated on the first call and then shared, since making an RSA key is slow. The key belongs to
// this function: callers must not free it.
EVP_PKEY* SharedRSA() {
  static EVP_PKEY* key = NewKey(KeyKind::kRSA).release();
  return key;
}

std::string KeyCert::CertPem() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert.get());
  return Drain(b);
}

// Given a null pointer, i2d_X509 allocates the buffer itself, which must go back through
// OPENSSL_free.
std::string KeyCert::CertDer() const {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert.get(), &out);
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

// The traditional form names the key type in its PEM header, as in "RSA PRIVATE KEY"; the other is
// PKCS#8, "PRIVATE KEY". The null cipher leaves both unencrypted.
std::string KeyCert::KeyPem(bool traditional) const {
  BIO* b = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }
  return Drain(b);
}

KeyCert MakeCert(const CertParams& params) {
  // Atomic, so certificates made on several threads still get different serial numbers within the
  // process.
  static std::atomic<long> serial{1};
  KeyCert c;
  c.key = std::shared_ptr<EVP_PKEY>(NewKey(params.key).release(), EVP_PKEY_free);
  c.cert = std::shared_ptr<X509>(X509_new(), X509_free);
  X509* x = c.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Starting an hour back keeps a small clock difference from making the certificate not yet
  // valid. It ends 30 * 86400 = 2592000 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  if (!params.organization.empty()) AddName(name, "O", params.organization);
  AddName(name, "CN", params.cn);
  // Without an issuer the certificate signs itself. The subject must be complete by now, because
  // it is then copied as the issuer name too.
  X509* signer = params.issuer ? params.issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
  AddExt(x, &ctx, NID_basic_constraints, params.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, &ctx, NID_key_usage,
         params.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment,keyAgreement");
  // "hash" is computed from the public key, so that must be set already. "keyid:always" below
  // needs this identifier in the issuer, which every certificate made here carries.
  AddExt(x, &ctx, NID_subject_key_identifier, "hash");
  if (params.issuer) AddExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!params.eku.empty()) AddExt(x, &ctx, NID_ext_key_usage, params.eku);
  if (!params.san.empty()) AddExt(x, &ctx, NID_subject_alt_name, params.san);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(x, params.issuer ? params.issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

KeyCert MakeCA(const std::string& cn) {
  CertParams s;
  s.cn = cn;
  s.ca = true;
  return MakeCert(s);
}

KeyCert Issue(const KeyCert& ca, const std::string& cn) {
  CertParams s;
  s.cn = cn;
  s.issuer = &ca;
  return MakeCert(s);
}

// The key is only borrowed. The certificate has a fixed serial number, no extensions and a life of
// one day from now; the KeyCert at the end exists just to reach CertPem, which needs no key.
std::string SelfSignedPEM(EVP_PKEY* key, const std::string& cn) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddName(name, "CN", cn);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key, EVP_sha256());
  return KeyCert{cert, nullptr}.CertPem();
}

// Encodes in the key type's own format: PKCS#1 for RSA, SEC 1 for EC.
std::string TraditionalDer(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(key, &out);
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

// PKCS#8 wraps the key together with an algorithm identifier, so one format fits all key types.
// The intermediate object and the output buffer are separate allocations, each with its own free
// function.
std::string PKCS8Der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return s;
}

}  // namespace support
