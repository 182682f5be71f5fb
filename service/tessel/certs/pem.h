// PEM blocks and private keys as the certificate files hold them.
#pragma once

#include "pkg/errors/errors.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tesselcerts {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// One decoded PEM block: its type ("CERTIFICATE", "EC PRIVATE KEY", ...) and
// the DER bytes of its body.
struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first well-formed PEM block of data (text before it is skipped);
// nullopt when there is none.
std::optional<PemBlock> DecodeFirstPEM(std::string_view data);

// PEM text of one block.
std::string EncodePEM(std::string_view type, std::string_view der);

// Parses a private key whatever the block's type says, trying SEC 1 EC,
// PKCS#1 RSA, then PKCS#8. A PKCS#8 key is accepted only when it is RSA or
// EC, else "private key is not a supported type"; when no parser accepts
// the bytes, "failed to parse private key in any supported format".
errors::ErrorPtr parsePrivateKey(const PemBlock& block, PKeyPtr* key);

// SEC 1 EC key only (the CA's key).
errors::ErrorPtr ParseECPrivateKey(std::string_view der, PKeyPtr* key);

// An X.509 certificate from DER; the whole input must be the certificate.
errors::ErrorPtr ParseCertificate(std::string_view der, X509Ptr* cert);

// Reads a certificate file as the HTTPS listener loads it: the first
// certificate, then every further one as its chain. A further certificate
// that does not parse, or a PEM block that breaks off, fails the listener;
// such a file is an error here. Blocks of other types are skipped.
errors::ErrorPtr CheckCertificateChain(std::string_view pem);

// The last queued OpenSSL error text (or fallback when the queue is empty);
// clears the queue so that later calls start afresh.
std::string TakeOpenSSLError(std::string_view fallback);

}  // namespace tesselcerts
