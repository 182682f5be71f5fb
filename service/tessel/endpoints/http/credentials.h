// The credential routes of the management REST API, below /api/v1:
//
//   GET    /certificates             list (at most 100 records, no secrets)
//   POST   /certificates             create a certificate or secret credential
//   GET    /certificates/:certname   a secret, or the agent bundle (ZIP) of a
//                                    certificate credential
//   PUT    /certificates/:certname   description, permissions, enabled flag
//   DELETE /certificates/:certname   remove record and files
//
// Every route runs auth::Authenicate(), then auth::IsAdmin(), then its
// handler. Handlers raise errors::HttpError; mount the group behind
// middleware::Recovery(). Success replies are {"data": ...} with status 200.
// Handlers block (database, key generation, files): the server runs them on
// worker threads.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/web/web.h"
#include "service/tessel/certs/certs.h"
#include "service/tessel/models/records.h"
#include "service/tessel/repo/settings.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tesselapi {

// What the credential routes work with. ca, repo and settings are required;
// the rest has the daemon's defaults.
struct CredentialDeps {
  // Creates, updates (notifying the MCP clients) and deletes credentials.
  // REQUIRES: outlives the routes.
  tesselcerts::CertificateAuthority* ca = nullptr;
  // Direct lookups by name and description. REQUIRES: outlives the routes.
  tesselmodels::Repository* repo = nullptr;
  // The current listener settings; the bundle names the HTTPS port.
  std::function<repo::Settings()> settings;
  // Folder of the agent builds "brimlet_<os>_<arch>"; empty: DefaultAgentDir()
  // at request time.
  std::string agentDir;
  // The NAS's host name; empty: gethostname().
  std::function<errors::ErrorPtr(std::string*)> hostname;
};

// Adds the routes above to `v1` (the /api/v1 group).
void RegisterCredentialRoutes(web::RouterGroup& v1, CredentialDeps deps);

// --- request records, exposed for tests

// Body of POST: permissions (required, list), description, username, type
// (required, "secret" or "certificate").
struct CertificateRequest {
  std::vector<std::string> Permissions;
  std::string Description;
  std::string Username;
  std::string Type;
};
// Throws std::invalid_argument with the binding error's text when a
// required field is missing or a field has the wrong JSON type.
CertificateRequest BindCertificateRequest(const nlohmann::json& body);

// Body of PUT. An absent permissions list leaves the credential with none
// (stored as absent, as an empty list is stored as empty).
struct UpdateCertificateRequest {
  std::optional<std::vector<std::string>> Permissions;
  std::string Description;
  std::optional<bool> IsEnabled;
};
UpdateCertificateRequest BindUpdateCertificateRequest(const nlohmann::json& body);

}  // namespace tesselapi
