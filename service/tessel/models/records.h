// The credential record, the settings row, the storage interface and the
// option records of credential creation.
#pragma once

#include "pkg/encoding/encoding.h"
#include "pkg/errors/errors.h"
#include "service/tessel/models/types.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesselmodels {

// encoding::kZeroTime stands for "no time" (a secret credential's expiry, a
// credential never used); the storage and JSON code write it as the zero time
// 0001-01-01 00:00:00 UTC.
using Time = encoding::Time;
inline constexpr Time kZeroTime = encoding::kZeroTime;
inline bool IsZeroTime(Time t) { return t == kZeroTime; }

inline constexpr std::string_view kCredentialTypeCertificate = "certificate";
inline constexpr std::string_view kCredentialTypeSecret = "secret";

// One credential (a client certificate or a secret), one row of the
// "certificates" table.
struct Certificate {
  std::string Name;         // primary key; for a certificate also its common name
  std::string Type;         // kCredentialTypeCertificate or kCredentialTypeSecret
  std::string Secret;       // secret credentials only; never shown in JSON
  Time CreatedAt = kZeroTime;
  Time ExpiredAt = kZeroTime;       // zero for a secret
  std::string Description;  // what operators and audit records see
  std::string Username;     // NAS user the credential's tool calls run as
  StringSlice Permissions;  // PermissionType names
  Time LastUsedAt = kZeroTime;      // whole seconds; zero until first use
  bool IsEnabled = false;

  friend bool operator==(const Certificate&, const Certificate&) = default;
};

// One row of the "configs" table (Value lives in the column "val").
struct Config {
  std::string Key;
  std::string Value;
};

// What a credential lookup answers. err is set when the credential does not
// exist or cannot be used; otherwise permissions holds exactly the
// credential's permissions, each mapped to true.
struct UserPermissions {
  std::string user;
  std::string description;
  std::map<std::string, bool> permissions;
  errors::ErrorPtr err;
  // Lookups by name, where the daemon's certificate files are known: the
  // DER bytes of the client certificate issued under the name, the only
  // one that may use the credential (empty: its file cannot be read, so
  // none may). Unset: the name alone decides.
  std::optional<std::string> certificate;
};

// A credential row that is stored but cannot be decoded (a permissions
// value that is no list of texts, an unreadable time). The store's errors
// for such a row match it through errors::Is; their text is the decoder's.
extern const errors::ErrorPtr ErrUnreadableCredential;  // "unreadable credential record"
// The decoder's error, marked as ErrUnreadableCredential.
errors::ErrorPtr UnreadableCredential(const errors::ErrorPtr& cause);

// The credential and settings store. Safe to call from many threads at once.
class Repository {
 public:
  virtual ~Repository() = default;

  // Inserts the record; a zero CreatedAt becomes the current time. A name
  // already present fails with "duplicate certificate".
  virtual errors::ErrorPtr CreateCertificate(const Certificate& cert) = 0;
  // Removing a name that does not exist is no error.
  virtual errors::ErrorPtr DeleteCertificate(const std::string& name) = 0;
  // byName: key is a verified certificate's common name, looked up as a
  // credential name only; otherwise key is a header secret, looked up as a
  // secret only. An empty key finds nothing.
  virtual UserPermissions GetUserPermissions(const std::string& key, bool byName) = 0;
  // At most 100 records in storage order; a row that cannot be decoded is
  // logged and left out, so one bad row does not hide the others. On
  // failure *out is empty.
  virtual errors::ErrorPtr ListCertificates(std::vector<Certificate>* out) = 0;
  // *value is empty text when there is no row.
  virtual errors::ErrorPtr ReadConfig(const std::string& key, std::string* value) = 0;
  // Sets only Description, Permissions and IsEnabled of the named row.
  virtual errors::ErrorPtr UpdateCertificate(const std::string& name, const Certificate& cert) = 0;
  // Updates the row, or inserts it when absent.
  virtual errors::ErrorPtr UpdateConfig(const std::string& key, const std::string& value) = 0;
  // Stores t cut to whole seconds; a key that matches nothing is no error.
  virtual errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, Time t) = 0;
  // The row whose name equals name, enabled or not; the error "certificate
  // not found" when there is none (an empty name included). Reaches every
  // credential, not only the 100 of a listing. A row that cannot be decoded
  // answers an ErrUnreadableCredential error, with its text columns (name,
  // type, description, user name) in *out, so that it can still be named
  // and deleted.
  virtual errors::ErrorPtr GetCertificate(const std::string& name, Certificate* out) = 0;
  // A row whose description equals description (the first in storage order
  // should several share it), other than the row named except (none when
  // except is empty); "certificate not found" when there is none.
  virtual errors::ErrorPtr GetCertificateByDescription(const std::string& description, const std::string& except,
                                                       Certificate* out) = 0;
};

struct CreateCACertificateOption {
  std::string CommonName;
  std::vector<std::string> Organization;
  std::string OrganizationalUnit;
  std::string Country;
  int ValidityDays = 0;
  bool Overwrite = false;
};

struct CreateCertificateOption {
  std::string CommonName;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;
  std::vector<std::string> Organization;
  std::string OrganizationalUnit;
  std::string Country;
  int ValidityDays = 0;
  bool Overwrite = false;
  bool IsClient = false;  // also create the credential record
  std::string Username;
  StringSlice Permissions;  // stored as given: absent stays absent (null)
  std::string Description;
};

struct CreateSecretOption {
  std::string CommonName;
  std::string Username;
  StringSlice Permissions;
  std::string Description;
};

}  // namespace tesselmodels
