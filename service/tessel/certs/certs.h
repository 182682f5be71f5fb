// The daemon's own certificate authority and its credentials.
//
// Files live in the folder "certs" under a root folder (the working
// directory by default):
//   certs/ca.cert, certs/ca.key             the CA (0644 / 0600)
//   certs/<name>.cert, certs/<name>.key     issued pairs: the server
//                                           certificate "TESSEL Server" and
//                                           one client certificate per
//                                           certificate credential
//   certs/TESSEL Server.{cert,key}.bak      copies made before an upload
// Keys are P-256 ECDSA in SEC 1 PEM ("EC PRIVATE KEY"). Every file is
// replaced as a whole through a temporary file, and a key always reaches
// its place before its certificate, so a certificate never stands without
// its key.
//
// Credential records live in the repository; a certificate credential has
// both a record and a pair of files, a secret credential a record only.
//
// Thread-safe as far as the repository is: no state is kept between calls.
// Every operation blocks on files, key generation or the repository: call
// from worker threads, never from an I/O thread.
#pragma once

#include "pkg/errors/errors.h"
#include "service/chronel/chronelger.h"
#include "service/tessel/certs/pem.h"
#include "service/tessel/models/records.h"

#include <array>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <string_view>

namespace tesselcerts {

inline constexpr std::string_view kCACommonName = "TESSEL CA";
inline constexpr std::string_view kServerCommonName = "TESSEL Server";
inline constexpr std::string_view kVeltraOrganization = "Veltra Systems, Inc.";
inline constexpr int kDefaultValidityDays = 3650;

// Names that are never created with overwrite, updated or deleted as
// credentials.
inline constexpr std::array<std::string_view, 3> kReservedNames = {"ca", "TESSEL CA", "TESSEL Server"};
bool IsReservedName(std::string_view name);

// Whether name can be a credential name: it becomes a file name in "certs",
// so '/', '\\', NUL and ".." are refused.
bool IsValidCredentialName(std::string_view name);

// Fixed errors, compared by identity (errors::Is). Where the contract says
// "joined", the error's text is the fixed text, a line feed, and the
// detail's text, and errors::Is finds both.
extern const errors::ErrorPtr ErrCACertificateExists;      // "CA certificate already exists"
extern const errors::ErrorPtr ErrCommonNameRequired;       // "common name is required"
extern const errors::ErrorPtr ErrCACertificateNotFound;    // "CA certificate not found"
extern const errors::ErrorPtr ErrUserCertificateExists;    // "user certificate already exists"
extern const errors::ErrorPtr ErrDecodeCACertificate;      // "failed to decode CA certificate PEM"
extern const errors::ErrorPtr ErrDecodeCAPrivateKey;       // "failed to decode CA private key PEM"
extern const errors::ErrorPtr ErrDecodeCertificate;        // "failed to decode certificate PEM"
extern const errors::ErrorPtr ErrDecodePrivateKey;         // "failed to decode private key PEM"
extern const errors::ErrorPtr ErrFileOperation;            // "failed to file operation"
extern const errors::ErrorPtr ErrGenerateKey;              // "failed to generate key"
extern const errors::ErrorPtr ErrInvalidCertificate;       // "invalid certificate"
extern const errors::ErrorPtr ErrInvalidPrivateKey;        // "invalid private key"
extern const errors::ErrorPtr ErrCannotUpdateCertificate;  // "cannot update certificate"
extern const errors::ErrorPtr ErrRestartServer;            // "failed to restart server"
extern const errors::ErrorPtr ErrInvalidCredentialName;    // "invalid credential name"
extern const errors::ErrorPtr ErrCertificateFileNotFound;  // "certificate file not found"

// What the management service lends: both may be left empty (nothing is
// notified; a restart counts as done).
struct Hooks {
  // Tells every MCP client of the named credential that its tool list
  // changed.
  std::function<void(const std::string& name)> NotifyPermissionUpdated;
  // Replaces the MCP server object and restarts its listeners.
  std::function<errors::ErrorPtr()> RestartServer;
};

struct CertificateAndKey {
  X509Ptr certificate;
  PKeyPtr key;  // ECDSA or RSA
};

// `events` arguments: the request's event logger; null records no event.
class CertificateAuthority {
 public:
  // REQUIRES: repo outlives this object. root: the folder that holds
  // "certs"; empty means the working directory (paths stay relative).
  // Removes the temporary files an interrupted write left in "certs", and
  // puts the previous server key back when an interrupted upload left a
  // key that does not fit the server certificate.
  CertificateAuthority(tesselmodels::Repository* repo, Hooks hooks, std::string root = "");
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  // Creates the CA pair. Refuses when "certs/ca.cert" is present and
  // Overwrite is off. A failure leaves no "certs/ca.cert" behind unless one
  // was there before, so the next start tries again.
  errors::ErrorPtr CreateCACertificate(const tesselmodels::CreateCACertificateOption& option);

  // Issues a pair signed by the CA; with IsClient also stores the
  // credential record. A client name that already has a record fails with
  // the repository's duplicate error before any file is written.
  errors::ErrorPtr CreateCertificate(const chronel::ChronelgerPtr& events,
                                     const tesselmodels::CreateCertificateOption& option);

  // Stores a secret credential: 64 characters of a-z, A-Z, 0-9.
  errors::ErrorPtr CreateSecret(const chronel::ChronelgerPtr& events, const tesselmodels::CreateSecretOption& option);

  // Removes a credential's files and record, and records the deletion
  // event once the record is gone. Reserved names and names without a
  // record are left alone (no error). Failing to read or remove the record
  // is logged and returned: the credential may still be in force. Files
  // that cannot be removed are logged only.
  errors::ErrorPtr DeleteCertificate(const chronel::ChronelgerPtr& events, const std::string& name);

  // Sets description, permissions and enabled flag of the record, then
  // tells the credential's MCP clients.
  errors::ErrorPtr UpdateCertificate(const chronel::ChronelgerPtr& events, const std::string& name,
                                     const tesselmodels::Certificate& record);

  errors::ErrorPtr GetCACertificatePath(std::string* path) const;
  errors::ErrorPtr GetCertificatePath(const std::string& name, std::string* cert_path, std::string* key_path) const;

  // The DER bytes of the first certificate in "certs/<name>.cert": the
  // client certificate issued for the credential that holds the name now.
  // *der is empty when there is no such file; a file that cannot be read
  // or holds no certificate block is an error.
  errors::ErrorPtr IssuedCertificate(const std::string& name, std::string* der) const;

  // The pair "name" parsed; the key may be SEC 1, PKCS#1 or PKCS#8.
  errors::ErrorPtr ReadCertificate(const std::string& name, CertificateAndKey* out) const;
  errors::ErrorPtr ReadServerCertificate(CertificateAndKey* out) const;

  // Replaces the server pair by uploaded PEM data, stored as received.
  // Both must parse and belong together ("invalid certificate" / "invalid
  // private key" otherwise) before anything is touched; the old files are
  // copied to ".bak" first, and a failed write leaves the old pair in
  // force. Then restarts the MCP server.
  errors::ErrorPtr UpdateServerCertificateAndKey(std::istream& certificate, std::istream& key);

  // "certs" (or root + "/certs") and the paths inside it.
  std::string CertsDir() const;
  std::string CertPath(std::string_view name) const;
  std::string KeyPath(std::string_view name) const;

 private:
  void RepairServerPair() const;
  errors::ErrorPtr LoadCA(X509Ptr* ca, PKeyPtr* ca_key) const;
  // Whether the repository holds a record named name; *description is its
  // description when known.
  errors::ErrorPtr FindRecord(const std::string& name, bool* found, std::string* description) const;

  tesselmodels::Repository* repo_;
  Hooks hooks_;
  std::string root_;
  // One upload of the server pair at a time: two at once could leave the
  // key of one beside the certificate of the other.
  std::mutex server_pair_mu_;
};

}  // namespace tesselcerts
