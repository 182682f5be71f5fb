// The management service as the service host sees it: a registered service
// that also mounts the management REST API.
#pragma once

#include "service/models/service.h"
#include "service/tessel/tessel.h"

#include <memory>
#include <string>

namespace tesselmanager {

class ManagementService final : public models::Service, public models::APIRegistrar {
 public:
  // REQUIRES: m is not null.
  explicit ManagementService(std::shared_ptr<tessel::TESSELManager> m);

  // "TESSELManager".
  std::string GetName() const override;
  errors::ErrorPtr Start() override;
  void Stop(models::Deadline deadline) override;

  // Mounts the group "/api/v1" below `group` (the management server's root
  // group): the authentication routes, then the event log, the credential
  // routes and the settings, statistics, system, report and NAS user routes,
  // each behind auth::Authenicate() and auth::IsAdmin().
  void RegisterAPIs(web::RouterGroup& group) override;

  tessel::TESSELManager& Manager() { return *m_; }

 private:
  std::shared_ptr<tessel::TESSELManager> m_;
};

// The adapter around the process-wide manager (tessel::GetTESSELManager()),
// building it on the first call.
std::shared_ptr<ManagementService> GetService();

}  // namespace tesselmanager
