#include "service/tessel/certs/pem.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace tesselcerts {

namespace {


// One decoder run over the whole input; trailing bytes make it fail, as a
// key file with garbage after its key is not what was written.
PKeyPtr DecodeKey(std::string_view der, const char* structure, const char* keytype) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keytype, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  ERR_clear_error();
  PKeyPtr key(pkey);
  if (ok != 1 || left != 0) return nullptr;
  return key;
}

// The type-specific decoders also unwrap PKCS#8; a key is only taken as
// SEC 1 or PKCS#1 when it is not PKCS#8, so each step reads its own form.
bool IsPKCS8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (info == nullptr) return false;
  PKCS8_PRIV_KEY_INFO_free(info);
  return true;
}

PKeyPtr DecodeTypeSpecific(std::string_view der, const char* keytype) {
  if (IsPKCS8(der)) return nullptr;
  PKeyPtr key = DecodeKey(der, "type-specific", keytype);
  if (key && EVP_PKEY_is_a(key.get(), keytype) != 1) return nullptr;
  return key;
}

}  // namespace

std::string TakeOpenSSLError(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof(buf));
  return buf;
}

std::optional<PemBlock> DecodeFirstPEM(std::string_view data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* body = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &body, &len);
  ERR_clear_error();
  std::optional<PemBlock> block;
  if (ok == 1) block = PemBlock{name, std::string(reinterpret_cast<char*>(body), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(body);
  return block;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string type_z(type);
  PEM_write_bio(bio.get(), type_z.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* out = nullptr;
  long n = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, static_cast<size_t>(n));
}

errors::ErrorPtr ParseECPrivateKey(std::string_view der, PKeyPtr* key) {
  PKeyPtr k = DecodeTypeSpecific(der, "EC");
  if (!k) return errors::New("x509: failed to parse EC private key");
  *key = std::move(k);
  return nullptr;
}

errors::ErrorPtr parsePrivateKey(const PemBlock& block, PKeyPtr* key) {
  if (PKeyPtr k = DecodeTypeSpecific(block.bytes, "EC")) {
    *key = std::move(k);
    return nullptr;
  }
  if (PKeyPtr k = DecodeTypeSpecific(block.bytes, "RSA")) {
    *key = std::move(k);
    return nullptr;
  }
  if (PKeyPtr k = DecodeKey(block.bytes, "PrivateKeyInfo", nullptr)) {
    // Only what the TLS layer and the certificate code can use: RSA-PSS,
    // Ed25519 and the like are refused rather than half-supported.
    if (EVP_PKEY_is_a(k.get(), "RSA") != 1 && EVP_PKEY_is_a(k.get(), "EC") != 1) {
      return errors::New("private key is not a supported type");
    }
    *key = std::move(k);
    return nullptr;
  }
  return errors::New("failed to parse private key in any supported format");
}

errors::ErrorPtr ParseCertificate(std::string_view der, X509Ptr* cert) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!c) return errors::New("x509: " + TakeOpenSSLError("malformed certificate"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return errors::New("x509: trailing data");
  }
  *cert = std::move(c);
  return nullptr;
}

errors::ErrorPtr CheckCertificateChain(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return errors::New("x509: out of memory");
  // Certificates are never encrypted: no pass phrase is asked for.
  pem_password_cb* no_pass = [](char*, int, int, void*) { return 0; };
  ERR_clear_error();
  X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, no_pass, nullptr));
  if (!leaf) return errors::New("x509: " + TakeOpenSSLError("malformed certificate"));
  while (X509Ptr more{PEM_read_bio_X509(bio.get(), nullptr, no_pass, nullptr)}) {
  }
  // The end of the text reads as "no start line"; anything else is a block
  // that the listener would stop at.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return nullptr;
  }
  return errors::New("x509: chain: " + TakeOpenSSLError("malformed certificate"));
}

}  // namespace tesselcerts
