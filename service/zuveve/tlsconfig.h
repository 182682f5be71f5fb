// What the HTTPS listener of the MCP server object needs: the pool of the
// daemon's CA against which client certificates are checked, and the choice
// of the certificate it serves (the NAS's own certificate and chain when
// the NAS has one, else the daemon's server certificate).
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/web/server.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuveve {

// The NAS's own TLS files (below TESSEL_SYSROOT when it is set).
inline constexpr const char* kNasCertFile = "/etc/stunnel/stunnel.pem";
inline constexpr const char* kNasChainFile = "/etc/stunnel/uca.pem";

// The certificates of one CA file. Immutable once loaded.
class CertPool {
 public:
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Every PEM certificate of the file. Errors: "error reading CA
  // certificate: %w", "failed to append CA certificate to cert pool" (the
  // file holds no certificate).
  static errors::ErrorPtr FromFile(const std::string& path, std::shared_ptr<const CertPool>* out);
  static errors::ErrorPtr FromPEM(const std::string& pem, std::shared_ptr<const CertPool>* out);

  size_t Size() const { return certs_.size(); }
  // The pool's certificates as PEM text, in file order.
  std::string PEM() const;

  // Verifies a client certificate (DER) with this pool as the only roots,
  // the further certificates the client sent as intermediates, the current
  // time and the client-authentication purpose; no host name is checked.
  // The error says why it failed.
  errors::ErrorPtr VerifyClient(const std::string& leafDer, const std::vector<std::string>& chainDer) const;

  // The subject common name of a DER certificate ("" when none).
  static std::string CommonName(const std::string& der);

 private:
  CertPool() = default;
  std::vector<void*> certs_;  // X509*, owned
};

// The pool the HTTPS listener was last started with, shared with the
// credential checks of every route. Thread-safe.
class ClientCAPool {
 public:
  void Set(std::shared_ptr<const CertPool> pool);
  // Null until the HTTPS listener has loaded its CA file.
  std::shared_ptr<const CertPool> Get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const CertPool> pool_;
};

// The certificate and key the HTTPS listener serves. With the NAS file
// present: its CERTIFICATE blocks, then those of the NAS chain file (a
// chain file that cannot be read is logged and skipped), with the last
// private-key block of the NAS file; errors "error reading default
// certificate file: %w" and "error creating TLS certificate from default
// files: %w" (the pair does not parse or does not belong together). A NAS
// file without a certificate or a key is logged and the fallback is used.
// Fallback (the NAS file cannot be found): the PEM files certFile and
// keyFile as they are; a missing file is an error naming it.
errors::ErrorPtr ChooseServerCertificate(const std::string& certFile, const std::string& keyFile,
                                         web::TlsPem* out);

}  // namespace zuveve
