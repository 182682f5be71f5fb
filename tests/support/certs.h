// Test-made keys and certificates: one certificate authority or leaf at a
// time, in the forms the code under test reads (PEM, DER, PKCS#1, SEC1,
// PKCS#8). Made fresh in every test program; nothing is kept on disk.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace support {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

enum class KeyKind { kEC, kRSA, kEd25519 };
KeyPtr NewKey(KeyKind kind = KeyKind::kEC);
// RSA generation is slow under the sanitizers: one 2048-bit key per
// program serves every test that needs one.
EVP_PKEY* SharedRSA();

// A certificate with its key. Copies share both.
struct KeyCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;

  std::string CertPem() const;
  std::string CertDer() const;
  // PKCS#8 "PRIVATE KEY", or the traditional form ("RSA PRIVATE KEY",
  // "EC PRIVATE KEY").
  std::string KeyPem(bool traditional = false) const;
};

struct CertParams {
  std::string cn;
  std::string organization;         // subject O; none when empty
  const KeyCert* issuer = nullptr;  // self-signed without one
  bool ca = false;                  // basic constraints CA and key usage for signing
  KeyKind key = KeyKind::kEC;
  std::string eku;                  // extended key usage ("serverAuth", "clientAuth"); none when empty
  std::string san;                  // subject alternative names ("IP:127.0.0.1,DNS:localhost"); none when empty
};

// Valid from an hour ago for 30 days.
KeyCert MakeCert(const CertParams& params);
// A self-signed certificate authority.
KeyCert MakeCA(const std::string& cn);
// A leaf signed by `ca` carrying no names beyond its CN.
KeyCert Issue(const KeyCert& ca, const std::string& cn);

// A bare self-signed certificate for `key` (any kind), without extensions,
// PEM: what a user might upload.
std::string SelfSignedPEM(EVP_PKEY* key, const std::string& cn);

// The key's DER in its own traditional form (PKCS#1 for RSA, SEC1 for EC),
// and in PKCS#8.
std::string TraditionalDer(EVP_PKEY* key);
std::string PKCS8Der(EVP_PKEY* key);

}  // namespace support
