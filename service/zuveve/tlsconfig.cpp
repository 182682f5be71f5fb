/*
 * Loads PEM files through OpenSSL, verifies client certificates against a CA pool and picks the
 * certificate and key to serve. Text is first split into single PEM blocks, from which the CA pool
 * and the served chain are then assembled. Certificates received as DER go through one strict
 * parser before they are verified or named. Failures come back as error values. OpenSSL keeps its
 * errors in a queue per thread, so the code empties it after expected failures, lest a later
 * message report an old one.
 */
#include "service/zuveve/tlsconfig.h"

#include "pkg/log/log.h"
#include "pkg/nas/tools.h"
#include "pkg/x509/x509.h"
#include "service/zuveve/logentry.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace zuveve {

namespace {

// Drains the thread's error queue and words its newest entry; the fallback is used when the queue
// is empty.
std::string OpenSSLError(const char* fallback) {
  unsigned long e = ERR_get_error();
  unsigned long last = e;
  while ((e = ERR_get_error()) != 0) last = e;
  if (last == 0) return fallback;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// Reads a whole file; the error reads like "open <path>: <reason>".
errors::ErrorPtr ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  // An empty file inserts nothing, which sets the fail bit on ss and not the bad bit on in, so it
  // reads successfully as empty text.
  ss << in.rdbuf();
  if (in.bad()) return errors::New(fmt::format("read {}: {}", path, std::strerror(errno)));
  *out = ss.str();
  return nullptr;
}

// The type is the label of the BEGIN line, such as "EC PRIVATE KEY". With each block standing
// alone, callers can sort blocks by type and join the wanted ones into a new PEM text.
struct Block {
  std::string type;
  std::string pem;  // the block re-encoded on its own
};

// The well-formed PEM blocks of a text, in order; text between them and
// malformed blocks are skipped.
std::vector<Block> PemBlocks(const std::string& text) {
  std::vector<Block> out;
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  for (;;) {
    // Each successful read allocates these three buffers, which must be released with OPENSSL_free
    // on every pass.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio(pem, name, header, data, len);
    char* p = nullptr;
    // p points into the memory BIO, so the text has to be copied before BIO_free.
    long n = BIO_get_mem_data(pem, &p);
    out.push_back({name, std::string(p, static_cast<size_t>(n))});
    BIO_free(pem);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  BIO_free(in);
  return out;
}

// Returns a certificate the caller must free, or null. d2i_X509 moves p past what it decoded, so
// input with trailing bytes is refused: a 900-byte certificate in a 901-byte string leaves p one
// short of the end and yields null.
X509* ParseDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

// Checks that the chain's first certificate and the key parse and belong
// together, as the TLS layer will need them.
errors::ErrorPtr CheckPair(const std::string& chainPem, const std::string& keyPem) {
  BIO* cb = BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size()));
  // Reads just the first certificate, so the chain must begin with the one the key belongs to;
  // those after it are not examined here.
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!leaf) return errors::New("failed to parse certificate: " + OpenSSLError("malformed certificate"));
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!key) {
    X509_free(leaf);
    return errors::New("failed to parse private key: " + OpenSSLError("malformed key"));
  }
  bool match = X509_check_private_key(leaf, key) == 1;
  ERR_clear_error();
  EVP_PKEY_free(key);
  X509_free(leaf);
  if (!match) return errors::New("private key does not match public key");
  return nullptr;
}

}  // namespace

// ---- CertPool

CertPool::~CertPool() {
  // The vector holds untyped pointers, so each needs the cast back; this drops the reference the
  // pool took when it was filled.
  for (void* c : certs_) X509_free(static_cast<X509*>(c));
}

// Certificates join the pool as they decode; other block types and undecodable certificates are
// left out, and the call fails when none remains. *out is written on success alone.
errors::ErrorPtr CertPool::FromPEM(const std::string& pem, std::shared_ptr<const CertPool>* out) {
  std::shared_ptr<CertPool> pool(new CertPool());
  for (const Block& b : PemBlocks(pem)) {
    if (b.type != "CERTIFICATE") continue;
    BIO* bio = BIO_new_mem_buf(b.pem.data(), static_cast<int>(b.pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (x) pool->certs_.push_back(x);
  }
  ERR_clear_error();
  if (pool->certs_.empty()) return errors::New("failed to append CA certificate to cert pool");
  *out = std::move(pool);
  return nullptr;
}

std::string CertPool::PEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  for (void* c : certs_) PEM_write_bio_X509(b, static_cast<X509*>(c));
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

errors::ErrorPtr CertPool::FromFile(const std::string& path, std::shared_ptr<const CertPool>* out) {
  std::string pem;
  if (auto err = ReadFile(path, &pem)) return errors::Wrap(err, "error reading CA certificate");
  return FromPEM(pem, out);
}

errors::ErrorPtr CertPool::VerifyClient(const std::string& leafDer, const std::vector<std::string>& chainDer) const {
  X509* leaf = ParseDer(leafDer);
  if (!leaf) {
    ERR_clear_error();
    return errors::New("x509: malformed certificate");
  }
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to each certificate, so freeing the store below leaves the
  // pool's intact.
  for (void* c : certs_) X509_STORE_add_cert(store, static_cast<X509*>(c));
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const auto& der : chainDer) {
    if (der == leafDer) continue;  // some stacks repeat the leaf
    // Intermediates can help build a path but are not trust anchors. One that does not parse is
    // left out, and verification decides whether the chain holds without it.
    if (X509* x = ParseDer(der)) sk_X509_push(untrusted, x);
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  errors::ErrorPtr err;
  if (X509_STORE_CTX_init(ctx, store, leaf, untrusted) != 1) {
    err = errors::New("x509: " + OpenSSLError("cannot start verification"));
  } else {
    // Without the purpose, a certificate restricted to server use could pass as a client's.
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
    if (X509_verify_cert(ctx) != 1) {
      err = errors::New(fmt::format("x509: {}", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx))));
    }
  }
  ERR_clear_error();
  // The context refers to the store, the leaf and the intermediates, so it goes first. The stack
  // owns its parsed certificates, hence pop_free.
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  X509_STORE_free(store);
  X509_free(leaf);
  return err;
}

std::string CertPool::CommonName(const std::string& der) {
  X509* x = ParseDer(der);
  if (!x) {
    ERR_clear_error();
    return "";
  }
  // The subject name belongs to x, so the text is taken before x is freed.
  std::string cn = x509::CommonName(X509_get_subject_name(x));
  X509_free(x);
  return cn;
}

// ---- ClientCAPool

void ClientCAPool::Set(std::shared_ptr<const CertPool> pool) {
  std::lock_guard<std::mutex> lk(mu_);
  pool_ = std::move(pool);
}

// Hands out a shared reference, so a caller can finish with its pool even if Set replaces it
// meanwhile.
std::shared_ptr<const CertPool> ClientCAPool::Get() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pool_;
}

// ---- server certificate

errors::ErrorPtr ChooseServerCertificate(const std::string& certFile, const std::string& keyFile,
                                         web::TlsPem* out) {
  std::string nasCert = nas::SysPath(kNasCertFile);
  struct stat st;
  if (::stat(nasCert.c_str(), &st) != 0) {
    Log().Info("Default certificate files not found, using config certificate files");
  } else {
    Log().Info("Using default NAS certificate files");
    std::string text;
    if (auto err = ReadFile(nasCert, &text)) return errors::Wrap(err, "error reading default certificate file");
    std::string chain;
    std::string key;
    // File order is kept because the served certificate must come first. With blocks A, K1, K2
    // here and certificate B in the chain file, the result is chain A, B with key K2.
    for (const Block& b : PemBlocks(text)) {
      if (b.type == "CERTIFICATE") {
        chain += b.pem;
      } else if (b.type == "PRIVATE KEY" || b.type == "EC PRIVATE KEY" || b.type == "RSA PRIVATE KEY") {
        key = b.pem;  // a later key replaces an earlier one
      }
    }
    std::string nasChain = nas::SysPath(kNasChainFile);
    if (::stat(nasChain.c_str(), &st) == 0) {
      std::string extra;
      if (auto err = ReadFile(nasChain, &extra)) {
        Log().Warnf("Failed to read intermediate certificate file: {}", err->Message());
      } else {
        for (const Block& b : PemBlocks(extra)) {
          if (b.type == "CERTIFICATE") chain += b.pem;
        }
      }
    }
    // A missing part leads to the config files, but a complete pair that fails the check is an
    // error and does not fall back.
    if (!chain.empty() && !key.empty()) {
      if (auto err = CheckPair(chain, key)) {
        return errors::Wrap(err, "error creating TLS certificate from default files");
      }
      out->cert_chain_pem = std::move(chain);
      out->key_pem = std::move(key);
      return nullptr;
    }
    Log().Warn("Default certificate files found but could not parse certificates or key, falling back to config files");
  }
  // Filled locally so that a failure on the key file leaves *out untouched.
  web::TlsPem cfg;
  if (auto err = ReadFile(certFile, &cfg.cert_chain_pem)) return err;
  if (auto err = ReadFile(keyFile, &cfg.key_pem)) return err;
  *out = std::move(cfg);
  return nullptr;
}

}  // namespace zuveve
