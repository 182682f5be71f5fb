/*
 * Creates, stores, reads and deletes the certificates, keys and secrets behind the daemon's
 * credentials. Certificates and keys live as PEM files in one folder; client certificates and
 * secrets also have a row in the repository, and that row decides whether a credential exists. New
 * files are staged complete and then renamed, key before certificate, so an interruption leaves a
 * state that the constructor or the next creation can mend. Errors combine a fixed text with a
 * detail, and event log and hooks are optional.
 */
#include "service/tessel/certs/certs.h"

#include "pkg/log/log.h"
#include "service/tessel/certs/files.h"
#include "service/tessel/certs/issue.h"

#include <openssl/rand.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <sstream>

namespace tesselcerts {

namespace {

// A fixed error with its detail: the texts on two lines, both findable by
// errors::Is.
class LineJoinedError final : public errors::Error {
 public:
  // The base class is initialised before the members, so both messages are read before the two
  // pointers are moved from.
  LineJoinedError(errors::ErrorPtr fixed, errors::ErrorPtr detail)
      : Error(fixed->Message() + "\n" + detail->Message()), fixed_(std::move(fixed)), detail_(std::move(detail)) {}
  std::vector<errors::ErrorPtr> Unwrap() const override { return {fixed_, detail_}; }
  errors::ErrorPtr Clone() const override { return std::make_shared<LineJoinedError>(*this); }

 private:
  errors::ErrorPtr fixed_;
  errors::ErrorPtr detail_;
};

// Without a detail the fixed error itself is returned. With one, its text stays the first line, so
// callers see the same opening in both cases.
errors::ErrorPtr JoinLine(const errors::ErrorPtr& fixed, errors::ErrorPtr detail) {
  if (!detail) return fixed;
  return std::make_shared<LineJoinedError>(fixed, std::move(detail));
}

constexpr std::string_view kSecretAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kSecretLength = 64;

// Draws from OpenSSL's random generator until the secret is complete. *out is written only on
// success, so a failed draw never hands out a shorter secret.
errors::ErrorPtr DrawSecret(std::string* out) {
  std::string secret;
  // About 248 of 256 byte values are usable, so 128 bytes give some 124 characters on average, and
  // one round is normally enough for 64. The outer loop covers the rare case of too many rejected
  // bytes.
  unsigned char buf[128];
  while (secret.size() < kSecretLength) {
    if (RAND_bytes(buf, sizeof(buf)) != 1) return errors::New(TakeOpenSSLError("crypto/rand: no random bytes"));
    for (unsigned char b : buf) {
      // 248 = 4 * 62: bytes above it would favour the first characters.
      if (b >= 248) continue;
      // Each of the 62 characters is reached by exactly four byte values. For example 0, 62, 124
      // and 186 give 'a', and 247 gives 247 % 62 = 61, the final '9'.
      secret.push_back(kSecretAlphabet[b % kSecretAlphabet.size()]);
      if (secret.size() == kSecretLength) break;
    }
  }
  *out = std::move(secret);
  return nullptr;
}

// Reads the stream to its end. An empty stream sets only the fail bit of buf, which is not tested,
// so the result is "" without an error and the PEM check of the caller refuses it.
errors::ErrorPtr ReadStream(std::istream& in, std::string* out) {
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad() || buf.bad()) return errors::New("read: stream failed");
  *out = buf.str();
  return nullptr;
}

// The types accepted for the server pair and for reading credentials. The CA is stricter and takes
// "EC PRIVATE KEY" alone.
bool IsAcceptedKeyType(std::string_view type) {
  return type == "EC PRIVATE KEY" || type == "PRIVATE KEY" || type == "RSA PRIVATE KEY";
}

// Whether the first key block of pem parses and belongs to cert.
bool KeyFits(X509* cert, std::string_view pem) {
  auto block = DecodeFirstPEM(pem);
  PKeyPtr key;
  // The order matters: the block is tested before it is used, and the key is compared only once it
  // has parsed. parsePrivateKey returns null on success, hence the negation.
  bool fits = block && IsAcceptedKeyType(block->type) && !parsePrivateKey(*block, &key) &&
              X509_check_private_key(cert, key.get()) == 1;
  // A failed comparison leaves an entry in OpenSSL's error queue. It is taken here and its text
  // dropped, so that a later failure does not report it.
  TakeOpenSSLError("");
  return fits;
}

// The system clock may tick more finely than Time, so the conversion has to be explicit.
Time NowTime() { return std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now()); }

}  // namespace

// Fixed errors that callers can test for. Where a cause is known, JoinLine puts it on a second
// line and keeps the fixed error findable.
const errors::ErrorPtr ErrCACertificateExists = errors::New("CA certificate already exists");
const errors::ErrorPtr ErrCommonNameRequired = errors::New("common name is required");
const errors::ErrorPtr ErrCACertificateNotFound = errors::New("CA certificate not found");
const errors::ErrorPtr ErrUserCertificateExists = errors::New("user certificate already exists");
const errors::ErrorPtr ErrDecodeCACertificate = errors::New("failed to decode CA certificate PEM");
const errors::ErrorPtr ErrDecodeCAPrivateKey = errors::New("failed to decode CA private key PEM");
const errors::ErrorPtr ErrDecodeCertificate = errors::New("failed to decode certificate PEM");
const errors::ErrorPtr ErrDecodePrivateKey = errors::New("failed to decode private key PEM");
const errors::ErrorPtr ErrFileOperation = errors::New("failed to file operation");
const errors::ErrorPtr ErrGenerateKey = errors::New("failed to generate key");
const errors::ErrorPtr ErrInvalidCertificate = errors::New("invalid certificate");
const errors::ErrorPtr ErrInvalidPrivateKey = errors::New("invalid private key");
const errors::ErrorPtr ErrCannotUpdateCertificate = errors::New("cannot update certificate");
const errors::ErrorPtr ErrRestartServer = errors::New("failed to restart server");
const errors::ErrorPtr ErrInvalidCredentialName = errors::New("invalid credential name");
const errors::ErrorPtr ErrCertificateFileNotFound = errors::New("certificate file not found");

// Compares exactly, including upper and lower case.
bool IsReservedName(std::string_view name) {
  for (auto r : kReservedNames) {
    if (r == name) return true;
  }
  return false;
}

// The name becomes a file name in the certificate folder, so it must not lead out of it or be cut
// short at a null character. "a.b" passes, while "a/b" and "a..b" are refused. An empty name
// passes here; the create methods test for that themselves.
bool IsValidCredentialName(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// repo is not owned and must outlive this object.
CertificateAuthority::CertificateAuthority(tesselmodels::Repository* repo, Hooks hooks, std::string root)
    : repo_(repo), hooks_(std::move(hooks)), root_(std::move(root)) {
  // A kill between staging and renaming would otherwise leave a copy of a
  // private key there for good.
  RemoveStaleStagedFiles(CertsDir());
  RepairServerPair();
}

// An upload renames the new key into place before its certificate: a stop
// between the two leaves the new key beside the old certificate, a pair
// that HTTPS cannot load until the next upload. The upload copied the old
// key to ".bak" first; when that copy fits the certificate in place, the
// old pair is whole again by putting it back.
void CertificateAuthority::RepairServerPair() const {
  const std::string cert_path = CertPath(kServerCommonName);
  const std::string key_path = KeyPath(kServerCommonName);
  std::string cert_data;
  std::string key_data;
  std::string backup;
  // A missing or unreadable file ends the repair quietly: before the first server certificate is
  // made there is no pair to mend.
  if (ReadWholeFile(cert_path, &cert_data) || ReadWholeFile(key_path, &key_data)) return;
  auto cert_block = DecodeFirstPEM(cert_data);
  X509Ptr cert;
  if (!cert_block || cert_block->type != "CERTIFICATE" || ParseCertificate(cert_block->bytes, &cert)) return;
  // The normal case: the pair matches and nothing is touched.
  if (KeyFits(cert.get(), key_data)) return;
  // The backup is tried against the certificate before it is used, so a copy from some other
  // upload cannot replace the key in place.
  if (ReadWholeFile(key_path + ".bak", &backup) || !KeyFits(cert.get(), backup)) return;
  if (auto err = restoreFromBackup(key_path)) {
    Log().With("error", err->Message()).Error("Failed to restore the previous server key");
    return;
  }
  Log().Warnf("Server key did not match its certificate: the previous key was restored from {}.bak", key_path);
}

// Without a root the folder is relative to the working directory. With root "/data" the CA
// certificate is "/data/certs/ca.cert".
std::string CertificateAuthority::CertsDir() const { return root_.empty() ? "certs" : root_ + "/certs"; }
std::string CertificateAuthority::CertPath(std::string_view name) const {
  return CertsDir() + "/" + std::string(name) + ".cert";
}
std::string CertificateAuthority::KeyPath(std::string_view name) const {
  return CertsDir() + "/" + std::string(name) + ".key";
}

// Makes the self-made CA pair in memory, then writes it to disk. An existing certificate stops the
// call unless Overwrite is set, and that check comes before the one on the name.
errors::ErrorPtr CertificateAuthority::CreateCACertificate(const tesselmodels::CreateCACertificateOption& option) {
  const std::string cert_path = CertPath("ca");
  const std::string key_path = KeyPath("ca");
  if (!LookupSaysMissing(cert_path) && !option.Overwrite) return ErrCACertificateExists;
  if (option.CommonName.empty()) return ErrCommonNameRequired;

  // A CA key without its certificate (the certificate was lost, or a
  // creation stopped between the two renames) is kept and certified again:
  // replacing it would void every certificate it has issued. Only an
  // explicit overwrite, or a key that does not decode, makes a new one.
  PKeyPtr key;
  bool kept_key = false;
  if (!option.Overwrite) {
    std::string old_pem;
    if (!ReadWholeFile(key_path, &old_pem)) {
      auto block = DecodeFirstPEM(old_pem);
      kept_key = block && block->type == "EC PRIVATE KEY" && !ParseECPrivateKey(block->bytes, &key);
      // Parsing may have failed after touching key, so it is emptied before a new key is generated
      // into it.
      if (!kept_key) key.reset();
    }
  }
  if (!kept_key) {
    if (auto err = GenerateKey(&key)) return JoinLine(ErrGenerateKey, err);
  }
  X509Ptr cert;
  // Certificate and PEM texts are finished before the folder is touched, so a failure up to this
  // point leaves the files as they were.
  if (auto err = BuildCACertificate(option, key.get(), NowTime(), &cert)) return err;
  std::string cert_pem = EncodeCertificatePEM(cert.get());
  std::string key_pem;
  if (auto err = EncodeECKeyPEM(key.get(), &key_pem)) return err;

  ::mkdir(CertsDir().c_str(), 0755);
  // Both files are complete on disk before either is renamed, and the key
  // goes first: "ca.cert" appears only with its key, so an interrupted
  // creation is simply repeated at the next start.
  StagedFile key_file;
  StagedFile cert_file;
  // A kept key is neither staged nor renamed, so the existing ca.key stays byte for byte as it is.
  if (!kept_key) {
    if (auto err = key_file.Stage(key_path, key_pem, 0600)) return JoinLine(ErrFileOperation, err);
  }
  // The key is readable by its owner alone (0600), while the certificate is public and readable by
  // everyone (0644).
  if (auto err = cert_file.Stage(cert_path, cert_pem, 0644)) return JoinLine(ErrFileOperation, err);
  if (!kept_key) {
    if (auto err = key_file.Commit()) return JoinLine(ErrFileOperation, err);
  }
  if (auto err = cert_file.Commit()) return JoinLine(ErrFileOperation, err);
  if (kept_key) Log().Warnf("CA certificate was missing: made again for the existing private key {}", key_path);

  Log().Infof("CA certificate and private key created successfully for CommonName: {}", option.CommonName);
  return nullptr;
}

// Reads both CA files and fills the two outputs. The key is parsed before the certificate, so
// ca_key can already be set when an error is returned; callers use the outputs only after success.
errors::ErrorPtr CertificateAuthority::LoadCA(X509Ptr* ca, PKeyPtr* ca_key) const {
  std::string cert_data;
  std::string key_data;
  if (auto err = ReadWholeFile(CertPath("ca"), &cert_data)) return JoinLine(ErrFileOperation, err);
  if (auto err = ReadWholeFile(KeyPath("ca"), &key_data)) return JoinLine(ErrFileOperation, err);
  auto cert_block = DecodeFirstPEM(cert_data);
  if (!cert_block || cert_block->type != "CERTIFICATE") return ErrDecodeCACertificate;
  auto key_block = DecodeFirstPEM(key_data);
  // A CA key in another PEM form is refused even if it would parse, the same rule
  // CreateCACertificate applies when it decides whether to keep a key.
  if (!key_block || key_block->type != "EC PRIVATE KEY") return ErrDecodeCAPrivateKey;
  if (auto err = ParseECPrivateKey(key_block->bytes, ca_key)) return JoinLine(ErrDecodeCAPrivateKey, err);
  if (auto err = ParseCertificate(cert_block->bytes, ca)) return JoinLine(ErrDecodeCACertificate, err);
  return nullptr;
}

// Checks the request, signs a new key with the CA, stages both files, adds the row for a client
// and only then renames the files into place. A failure before the renames leaves an existing pair
// in force.
errors::ErrorPtr CertificateAuthority::CreateCertificate(const chronel::ChronelgerPtr& events,
                                                         const tesselmodels::CreateCertificateOption& option) {
  if (LookupSaysMissing(CertPath("ca"))) return ErrCACertificateNotFound;
  if (option.CommonName.empty()) return ErrCommonNameRequired;
  if (!IsValidCredentialName(option.CommonName)) return ErrInvalidCredentialName;
  const std::string cert_path = CertPath(option.CommonName);
  const std::string key_path = KeyPath(option.CommonName);
  // Looks at the certificate file alone; a key file without its certificate does not block a new
  // creation.
  if (!LookupSaysMissing(cert_path)) {
    if (!option.Overwrite) return ErrUserCertificateExists;
    Log().Info("User certificate already exists, overwriting");
  }
  // Without overwrite the reserved names pass: that is how the server
  // certificate is made at first start.
  if (option.Overwrite && IsReservedName(option.CommonName)) return ErrUserCertificateExists;

  X509Ptr ca;
  PKeyPtr ca_key;
  if (auto err = LoadCA(&ca, &ca_key)) return err;

  PKeyPtr key;
  if (auto err = GenerateKey(&key)) return JoinLine(ErrGenerateKey, err);
  const Time now = NowTime();
  X509Ptr cert;
  if (auto err = IssueCertificate(option, key.get(), ca.get(), ca_key.get(), now, &cert)) {
    return JoinLine(ErrFileOperation, err);
  }
  std::string cert_pem = EncodeCertificatePEM(cert.get());
  std::string key_pem;
  if (auto err = EncodeECKeyPEM(key.get(), &key_pem)) return err;

  StagedFile key_file;
  StagedFile cert_file;
  // Staging comes before the row is added, so a full disk or a missing folder is noticed while the
  // table is still unchanged.
  if (auto err = key_file.Stage(key_path, key_pem, 0600)) return JoinLine(ErrFileOperation, err);
  if (auto err = cert_file.Stage(cert_path, cert_pem, 0644)) return JoinLine(ErrFileOperation, err);

  // Only client certificates get a row. The server certificate exists as files alone.
  if (option.IsClient) {
    // The record goes in before the files are renamed into place: the
    // table's primary key decides between two creations of one name, and
    // the loser leaves the winner's pair untouched.
    tesselmodels::Certificate record;
    record.Name = option.CommonName;
    record.Type = std::string(tesselmodels::kCredentialTypeCertificate);
    record.CreatedAt = WholeSeconds(now);
    // Counted in whole days of 24 hours from the creation time: ValidityDays = 30 gives an expiry
    // 720 hours later.
    record.ExpiredAt = WholeSeconds(now) + std::chrono::hours(24) * option.ValidityDays;
    record.Description = option.Description;
    record.Username = option.Username;
    record.Permissions = option.Permissions;
    // The zero time stands for a credential that has not been used yet.
    record.LastUsedAt = tesselmodels::kZeroTime;
    record.IsEnabled = true;
    if (auto err = repo_->CreateCertificate(record)) return err;
  }

  // The certificate is renamed only if the key was, so a failure at the key leaves the old
  // certificate in place.
  errors::ErrorPtr write_err = key_file.Commit();
  if (!write_err) write_err = cert_file.Commit();
  if (write_err) {
    if (option.IsClient) {
      // Takes the row back, since it would otherwise announce a credential whose files were not
      // completed. If that fails too it is only logged, and the caller gets the file error that
      // started it.
      if (auto err = repo_->DeleteCertificate(option.CommonName)) {
        Log().Errorf("failed to delete certificate from repo: {}", err->Message());
      }
    }
    return JoinLine(ErrFileOperation, write_err);
  }

  // events may be null, in which case the credential is made without an event. The event log takes
  // printf-style formats (%s), unlike Log(), which uses {}.
  if (option.IsClient && events) {
    events->With(chronel::MessageID{chronel::kMsgCredentialCreated})
        .Infof("Credential created successfully for %s", option.Description);
  }
  Log().Infof("User certificate and private key created successfully for CommonName: {}", option.CommonName);
  return nullptr;
}

// A secret lives in its row alone: no files are written and no CA is needed. A name that is
// already taken is left for the repository to refuse.
errors::ErrorPtr CertificateAuthority::CreateSecret(const chronel::ChronelgerPtr& events,
                                                    const tesselmodels::CreateSecretOption& option) {
  if (option.CommonName.empty()) return ErrCommonNameRequired;
  if (!IsValidCredentialName(option.CommonName)) return ErrInvalidCredentialName;
  tesselmodels::Certificate record;
  record.Name = option.CommonName;
  record.Type = std::string(tesselmodels::kCredentialTypeSecret);
  if (auto err = DrawSecret(&record.Secret)) return err;
  record.Description = option.Description;
  record.Username = option.Username;
  record.Permissions = option.Permissions;
  record.IsEnabled = true;
  // The generated secret leaves this method only through the row; neither the event below nor an
  // output parameter carries it.
  if (auto err = repo_->CreateCertificate(record)) return err;
  if (events) {
    events->With(chronel::MessageID{chronel::kMsgCredentialCreated})
        .Infof("Credential %s created successfully", option.Description);
  }
  return nullptr;
}

// Tells three outcomes apart: an error when the lookup itself failed, null with *found false when
// there is no such row, and null with *found true when there is one. *description is written only
// in the last case.
errors::ErrorPtr CertificateAuthority::FindRecord(const std::string& name, bool* found,
                                                  std::string* description) const {
  *found = false;
  tesselmodels::Certificate cert;
  if (auto err = repo_->GetCertificate(name, &cert)) {
    // Absence is recognised by the repository's message text, so a change of that text would turn
    // a missing row into an error here.
    if (err->Message() == "certificate not found") return nullptr;
    if (!errors::Is(err, *tesselmodels::ErrUnreadableCredential)) return err;
    // The row is there, only some column of it does not decode: it exists
    // all the same, and deleting it is the way to repair it.
    Log().Warnf("Certificate record {} cannot be read: {}", name, err->Message());
  }
  *found = true;
  *description = cert.Description;
  return nullptr;
}

// Removes files first and the row last. If removing the row fails, the credential still counts as
// existing, so the same call can be repeated to finish the job.
errors::ErrorPtr CertificateAuthority::DeleteCertificate(const chronel::ChronelgerPtr& events,
                                                         const std::string& name) {
  // For a reserved name the call reports success but removes nothing.
  if (IsReservedName(name)) return nullptr;
  if (!IsValidCredentialName(name)) {
    Log().Errorf("failed to delete certificate: {}", ErrInvalidCredentialName->Message());
    return ErrInvalidCredentialName;
  }
  bool found = false;
  std::string description;
  if (auto err = FindRecord(name, &found, &description)) {
    Log().Errorf("failed to delete certificate from repo: {}", err->Message());
    return err;
  }
  // Files are only ever removed for a credential that exists, so this
  // cannot be used to delete files the credential table knows nothing of.
  if (!found) return nullptr;

  // A failed unlink is logged but does not stop the deletion: a secret has no files at all, and a
  // repeated call finds them already gone.
  if (::unlink(CertPath(name).c_str()) != 0) {
    Log().Errorf("failed to delete certificate: remove {}: {}", CertPath(name), std::strerror(errno));
  }
  if (::unlink(KeyPath(name).c_str()) != 0) {
    Log().Errorf("failed to delete private key: remove {}: {}", KeyPath(name), std::strerror(errno));
  }
  // The record decides whether the credential is in force: only its
  // removal makes the deletion true, and only then is it recorded.
  if (auto err = repo_->DeleteCertificate(name)) {
    Log().Errorf("failed to delete certificate from repo: {}", err->Message());
    return err;
  }
  // Uses the description fetched before the deletion, as the row is no longer there to ask.
  if (events) {
    events->With(chronel::MessageID{chronel::kMsgCredentialDeleted})
        .Infof("Credential deleted successfully for %s", description);
  }
  return nullptr;
}

// Changes the row only; the certificate and key files stay as issued. Reserved names are refused
// with an error here, while DeleteCertificate passes over them silently.
errors::ErrorPtr CertificateAuthority::UpdateCertificate(const chronel::ChronelgerPtr& events,
                                                         const std::string& name,
                                                         const tesselmodels::Certificate& record) {
  if (IsReservedName(name)) {
    Log().Errorf("Cannot update built-in certificate: {}", name);
    return ErrCannotUpdateCertificate;
  }
  if (!IsValidCredentialName(name)) return ErrInvalidCredentialName;
  if (auto err = repo_->UpdateCertificate(name, record)) return err;
  if (events) {
    events->With(chronel::MessageID{chronel::kMsgCredentialUpdated})
        .Infof("Credential %s updated successfully", record.Description);
  }
  // The hook runs after the row has been stored, so a receiver that reads the credential again
  // finds the new permissions.
  if (hooks_.NotifyPermissionUpdated) hooks_.NotifyPermissionUpdated(name);
  return nullptr;
}

// *path is written only when the certificate is there.
errors::ErrorPtr CertificateAuthority::GetCACertificatePath(std::string* path) const {
  std::string p = CertPath("ca");
  if (LookupSaysMissing(p)) return ErrCACertificateNotFound;
  *path = std::move(p);
  return nullptr;
}

errors::ErrorPtr CertificateAuthority::GetCertificatePath(const std::string& name, std::string* cert_path,
                                                          std::string* key_path) const {
  if (!IsValidCredentialName(name)) return ErrInvalidCredentialName;
  std::string c = CertPath(name);
  std::string k = KeyPath(name);
  // Both files are required, so a credential of the secret type, which has none, ends here as not
  // found. The outputs are not changed in that case.
  if (LookupSaysMissing(c) || LookupSaysMissing(k)) return ErrCertificateFileNotFound;
  *cert_path = std::move(c);
  *key_path = std::move(k);
  return nullptr;
}

// Gives the DER bytes of the certificate on file. A missing file is not an error: the result is
// null with an empty der, so callers must look at both.
errors::ErrorPtr CertificateAuthority::IssuedCertificate(const std::string& name, std::string* der) const {
  der->clear();
  if (!IsValidCredentialName(name)) return ErrInvalidCredentialName;
  const std::string path = CertPath(name);
  std::string data;
  if (auto err = ReadWholeFile(path, &data)) {
    // The lookup follows a failed read to separate a file that does not exist from one that exists
    // but cannot be read.
    if (LookupSaysMissing(path)) return nullptr;
    return JoinLine(ErrFileOperation, err);
  }
  // Only the first PEM block is used, and its content is handed on without being parsed as a
  // certificate.
  auto block = DecodeFirstPEM(data);
  if (!block || block->type != "CERTIFICATE" || block->bytes.empty()) return ErrDecodeCertificate;
  *der = std::move(block->bytes);
  return nullptr;
}

// Loads a certificate with its key. Both are parsed into a local result that is moved to *out at
// the very end, so a failure leaves *out unchanged.
errors::ErrorPtr CertificateAuthority::ReadCertificate(const std::string& name, CertificateAndKey* out) const {
  if (!IsValidCredentialName(name)) return ErrInvalidCredentialName;
  std::string cert_data;
  std::string key_data;
  if (auto err = ReadWholeFile(CertPath(name), &cert_data)) return JoinLine(ErrFileOperation, err);
  if (auto err = ReadWholeFile(KeyPath(name), &key_data)) return JoinLine(ErrFileOperation, err);
  auto cert_block = DecodeFirstPEM(cert_data);
  if (!cert_block || cert_block->type != "CERTIFICATE") return ErrDecodeCertificate;
  auto key_block = DecodeFirstPEM(key_data);
  if (!key_block || !IsAcceptedKeyType(key_block->type)) {
    // The log names the PEM type that was found, or nothing when the file holds no PEM block at
    // all.
    Log().Errorf("Failed to decode private key PEM for {}, type: {}", name, key_block ? key_block->type : "");
    return ErrDecodePrivateKey;
  }
  CertificateAndKey result;
  if (auto err = ParseCertificate(cert_block->bytes, &result.certificate)) {
    return errors::Wrap(err, "failed to parse certificate");
  }
  if (auto err = parsePrivateKey(*key_block, &result.key)) return errors::Wrap(err, "failed to parse private key");
  *out = std::move(result);
  return nullptr;
}

errors::ErrorPtr CertificateAuthority::ReadServerCertificate(CertificateAndKey* out) const {
  return ReadCertificate(std::string(kServerCommonName), out);
}

// Replaces the server pair with an uploaded one. The upload is read and checked completely first;
// then the old files are backed up, the new ones staged and renamed under the lock, and the server
// is restarted.
errors::ErrorPtr CertificateAuthority::UpdateServerCertificateAndKey(std::istream& certificate, std::istream& key) {
  std::string cert_data;
  std::string key_data;
  if (auto err = ReadStream(certificate, &cert_data)) return JoinLine(ErrFileOperation, err);
  if (auto err = ReadStream(key, &key_data)) return JoinLine(ErrFileOperation, err);

  auto cert_block = DecodeFirstPEM(cert_data);
  if (!cert_block || cert_block->type != "CERTIFICATE") return ErrInvalidCertificate;
  X509Ptr cert;
  if (auto err = ParseCertificate(cert_block->bytes, &cert)) return JoinLine(ErrInvalidCertificate, err);
  // The listener loads every certificate of the file, not just the first:
  // a broken chain would take HTTPS down after a reply of success.
  if (auto err = CheckCertificateChain(cert_data)) return JoinLine(ErrInvalidCertificate, err);

  auto key_block = DecodeFirstPEM(key_data);
  if (!key_block || !IsAcceptedKeyType(key_block->type)) return ErrInvalidPrivateKey;
  // A pair that cannot be loaded would take HTTPS down until the next
  // upload, so it is refused here while the old pair is still in force.
  PKeyPtr parsed_key;
  if (auto err = parsePrivateKey(*key_block, &parsed_key)) return JoinLine(ErrInvalidPrivateKey, err);
  // Each part can be valid alone and still not belong to the other, so the certificate's public
  // key is compared with the private key.
  if (X509_check_private_key(cert.get(), parsed_key.get()) != 1) {
    TakeOpenSSLError("");
    return JoinLine(ErrInvalidPrivateKey, errors::New("private key does not match certificate"));
  }

  const std::string cert_path = CertPath(kServerCommonName);
  const std::string key_path = KeyPath(kServerCommonName);
  // Covers backup, staging and both renames, so two uploads cannot mix their files or overwrite
  // each other's backup midway. It is released before the restart hook, which can then take the
  // lock itself.
  std::unique_lock pair_lock(server_pair_mu_);
  // A failed backup is only a warning: the upload goes on, but the old file may then not be
  // restorable.
  if (auto err = createBackup(cert_path)) {
    Log().With("error", err->Message()).Warn("Failed to create backup of certificate file");
  }
  if (auto err = createBackup(key_path)) {
    Log().With("error", err->Message()).Warn("Failed to create backup of key file");
  }

  StagedFile key_file;
  StagedFile cert_file;
  if (auto err = key_file.Stage(key_path, key_data, 0600)) return JoinLine(ErrFileOperation, err);
  if (auto err = cert_file.Stage(cert_path, cert_data, 0644)) return JoinLine(ErrFileOperation, err);
  // RepairServerPair relies on the key going first. After a stop between the renames, ".bak" holds
  // the key of the certificate still in place; in the reverse order it would hold a key that does
  // not fit the new certificate.
  if (auto err = key_file.Commit()) return JoinLine(ErrFileOperation, err);
  if (auto err = cert_file.Commit()) {
    // The new key is in place but not its certificate: put the old key
    // back, or say loudly that the pair no longer matches.
    if (auto restore_err = restoreFromBackup(key_path)) {
      Log().With("error", restore_err->Message())
          .Error("Failed to restore the previous server key: the key and certificate files may not match");
    }
    return JoinLine(ErrFileOperation, err);
  }
  pair_lock.unlock();

  // A hook that is not set counts as a successful restart.
  errors::ErrorPtr restart_err = hooks_.RestartServer ? hooks_.RestartServer() : nullptr;
  if (restart_err) {
    Log().With("error", restart_err->Message()).Error("Failed to restart server after certificate update");
    // The new files stay in place when the restart fails. The caller gets the fixed error, and the
    // cause is found in the log only.
    return ErrRestartServer;
  }
  Log().Info("Server certificate and key updated and server restarted successfully");
  return nullptr;
}

}  // namespace tesselcerts
