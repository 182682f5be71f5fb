// Test helpers: keys in every encoding the certificate code reads, and
// self-signed certificates for uploads.
#pragma once

#include "service/tessel/certs/issue.h"
#include "service/tessel/certs/pem.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace tesselcerts::testing {

inline std::string SEC1Der(EVP_PKEY* k) {  // also PKCS#1 for an RSA key
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(k, &out);
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

inline std::string PKCS8Der(EVP_PKEY* k) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return s;
}

inline PKeyPtr NewEC() { return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }
inline PKeyPtr NewEd25519() { return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }
// RSA generation is slow under the sanitizers; one key serves every test.
inline EVP_PKEY* SharedRSA() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  return key;
}

// A self-signed certificate for key (any type), PEM.
inline std::string SelfSignedPEM(EVP_PKEY* key, const std::string& cn) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key, EVP_sha256());
  return EncodeCertificatePEM(cert.get());
}

}  // namespace tesselcerts::testing
