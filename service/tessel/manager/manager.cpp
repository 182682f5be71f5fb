#include "service/tessel/manager/manager.h"

#include "config/config.h"
#include "pkg/auth/login.h"
#include "pkg/auth/middleware.h"
#include "pkg/nas/tools.h"
#include "pkg/auth/routes.h"
#include "pkg/web/web.h"
#include "service/chronel/endpoint.h"
#include "service/tessel/endpoints/http/credentials.h"
#include "service/tessel/endpoints/http/management.h"

#include <cstdlib>
#include <utility>

namespace tesselmanager {

ManagementService::ManagementService(std::shared_ptr<tessel::TESSELManager> m) : m_(std::move(m)) {}

std::string ManagementService::GetName() const { return m_->GetName(); }

errors::ErrorPtr ManagementService::Start() { return m_->Start(); }

void ManagementService::Stop(models::Deadline deadline) {
  m_->Stop(deadline);
  // With the MCP server stopped, storing settings restarts nothing.
  tesselapi::RevertUnprovenSettings(m_);
}

void ManagementService::RegisterAPIs(web::RouterGroup& group) {
  // The authentication routes come first: every other route needs a login.
  web::RouterGroup v1 = group.Group("/api/v1");
  auth::NasAccess access;
  access.address = [] {
    const char* url = std::getenv("NAS_URL");
    return nas::LoginAddress(config::GetConfig().Runtime == "development", url ? url : "");
  };
  // Only the production runtime's NAS is this host, whose account file
  // tells of a changed password.
  access.own_accounts = config::GetConfig().Runtime == "production";
  auth::SetNasAccess(std::move(access));
  auth::RegisterAPIs(v1);
  v1.Handle("GET", "/logs", {auth::Authenicate(), auth::IsAdmin(), chronel::GetLogsHandler()});
  // The routes keep the manager, and with it the authority and the store,
  // alive through the settings callback.
  std::shared_ptr<tessel::TESSELManager> m = m_;
  tesselapi::RegisterCredentialRoutes(v1, tesselapi::CredentialDeps{
                                              .ca = &m->CertificateAuthority(),
                                              .repo = &m->Repository(),
                                              .settings = [m] { return m->GetSettings(); },
                                              .agentDir = {},
                                              .hostname = {},
                                          });
  tesselapi::RegisterManagementRoutes(v1, tesselapi::ManagementDeps{
                                              .manager = m,
                                              .clock = rt::SystemClock(),
                                              .nasService = {},
                                              .root = {},
                                          });
}

std::shared_ptr<ManagementService> GetService() {
  static auto* service = new std::shared_ptr<ManagementService>(std::make_shared<ManagementService>(tessel::GetTESSELManager()));
  return *service;
}

}  // namespace tesselmanager
