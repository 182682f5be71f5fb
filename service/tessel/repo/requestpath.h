// The store as every MCP request meets it: the credential check answers from
// memory while nothing that decides it can have changed, and the last-use
// stamps are coalesced and written off the request's path.
//
// RequestPathRepo sits in front of the real store and is the only way the
// management service reaches it, so every write to the credentials passes
// here:
//   - A successful GetUserPermissions is remembered with the store's
//     generation, which every credential write (create, update, delete)
//     moves on; a remembered answer serves only while the generation is the
//     one it was read at. A refusal or failure is never remembered: the next
//     request asks the store again.
//   - A lookup by name also reads the client certificate on file for the
//     name (when the service lends a reader), and the answer is remembered
//     with it: a name can be given again to a new credential, and only the
//     certificate issued for the credential that holds it now may use it.
//     An answer without a readable certificate is not remembered, so that
//     one read while a new credential's files are still on their way in
//     does not outlive them.
//   - UpdateLastUsedAt never waits for the store. The store keeps whole
//     seconds, so a stamp in a second already written (or waiting to be
//     written) for the credential adds nothing; any other waits for the
//     background writer, which writes each credential's newest stamp once.
//     FlushLastUse writes what waits at once (the management service calls
//     it when it stops); a failed write is logged and dropped, as a failed
//     stamp always was.
#pragma once

#include "service/tessel/models/records.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace repo {

class RequestPathRepo final : public tesselmodels::Repository {
 public:
  // Runs a job on the worker pool without waiting for it.
  using Post = std::function<void(std::function<void()> job)>;

  // The DER bytes of the client certificate on file for a credential name
  // into *der; *der is left empty when there is no file. An error when the
  // file is there but cannot be read. Blocks on the file.
  using IssuedCertificate = std::function<errors::ErrorPtr(const std::string& name, std::string* der)>;

  // `post` unset: the daemon's worker pool (pkg/runtime). `issued` unset:
  // lookups by name answer without a certificate.
  explicit RequestPathRepo(std::unique_ptr<tesselmodels::Repository> store, Post post = {},
                           IssuedCertificate issued = {});
  // Writes the stamps still waiting.
  ~RequestPathRepo() override;
  RequestPathRepo(const RequestPathRepo&) = delete;
  RequestPathRepo& operator=(const RequestPathRepo&) = delete;

  // The remembered answer for the key while it is current; never touches
  // the store, never blocks on it: fit for an I/O thread.
  std::optional<tesselmodels::UserPermissions> KnownUserPermissions(const std::string& key, bool byName);
  // Writes every waiting stamp now (blocking).
  void FlushLastUse();

  errors::ErrorPtr CreateCertificate(const tesselmodels::Certificate& cert) override;
  errors::ErrorPtr DeleteCertificate(const std::string& name) override;
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override;
  errors::ErrorPtr ListCertificates(std::vector<tesselmodels::Certificate>* out) override;
  errors::ErrorPtr ReadConfig(const std::string& key, std::string* value) override;
  errors::ErrorPtr UpdateCertificate(const std::string& name, const tesselmodels::Certificate& cert) override;
  errors::ErrorPtr UpdateConfig(const std::string& key, const std::string& value) override;
  errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, tesselmodels::Time t) override;
  errors::ErrorPtr GetCertificate(const std::string& name, tesselmodels::Certificate* out) override;
  errors::ErrorPtr GetCertificateByDescription(const std::string& description, const std::string& except,
                                               tesselmodels::Certificate* out) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace repo
