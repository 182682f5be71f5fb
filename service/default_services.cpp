#include "service/default_services.h"

#include "service/chronel/chronelger.h"
#include "service/chronel/manager.h"
#include "service/tessel/manager/manager.h"

namespace service {

std::vector<std::shared_ptr<models::Service>> DefaultServices() {
  std::vector<std::shared_ptr<models::Service>> services;
  // The management service must stay first: it is the one that mounts the
  // management API, and the event log starts after it.
  services.push_back(tesselmanager::GetService());
  services.push_back(chronel::GetLogManager());
  return services;
}

void RecordSystemEvent(const std::string& text) { chronel::New("system", "system")->Info(text); }

}  // namespace service
