/*
 * Builds the MCP tool providers, each over one NAS session service that is settled first: the
 * caller's, or the process-wide one when null is passed. That same pointer then goes to the
 * provider and to any helper it needs, so both work through one service.
 */
#include "service/zuveve/endpoints/mcp/providers.h"

#include "service/zuveve/endpoints/mcp/arkive/arkive.h"
#include "service/zuveve/endpoints/mcp/nasstatus/nasstatus.h"
#include "service/zuveve/endpoints/mcp/scoutra/scoutra.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/sharedfolder.h"
#include "service/zuveve/endpoints/mcp/usergroup/usergroup.h"
#include "service/zuveve/nasservice/nasservice.h"

namespace zuvevemcp {

std::shared_ptr<zuvevemodels::McpEndpoint> NewSharedFolderManager(std::shared_ptr<nasservice::NASService> nas) {
  // Must run before the lambdas below, which copy the pointer when they are created; a null
  // captured there would stay null.
  if (!nas) nas = nasservice::GetNASService();
  sharedfolder::Options opts;
  opts.current = [nas]() -> std::shared_ptr<nasservice::NasRequestProvider> { return nas; };
  // Each call builds a new user and group manager; the captured copy keeps the service alive as
  // long as the callback exists.
  opts.accounts = [nas] { return usergroup::NewUserGroupManager(nas); };
  return sharedfolder::NewSharedFolderManager(nas, std::move(opts));
}

std::shared_ptr<zuvevemodels::McpEndpoint> NewNasStatusManager(std::shared_ptr<nasservice::NASService> nas,
                                                               std::shared_ptr<systemmonitor::SystemMonitor> monitor) {
  if (!nas) nas = nasservice::GetNASService();
  auto storage = [nas]() -> std::shared_ptr<nasservice::NasRequestProvider> { return nas; };
  // A null monitor is passed on as it is, with no fallback like the one for the service.
  return nasstatus::NewNasStatusManager(nas, std::move(monitor), storage);
}

std::shared_ptr<zuvevemodels::McpEndpoint> NewUserGroupManager(std::shared_ptr<nasservice::NASService> nas) {
  if (!nas) nas = nasservice::GetNASService();
  return usergroup::NewUserGroupManager(nas);
}

std::shared_ptr<zuvevemodels::McpEndpoint> NewArkiveManager(std::shared_ptr<nasservice::NASService> nas) {
  if (!nas) nas = nasservice::GetNASService();
  return arkive::NewArkiveManager(nas);
}

// The inner status manager shares the resolved service but, unlike NewNasStatusManager above, is
// given no storage callback.
std::shared_ptr<zuvevemodels::McpEndpoint> NewScoutraManager(std::shared_ptr<nasservice::NASService> nas) {
  if (!nas) nas = nasservice::GetNASService();
  // Its status manager only lists the NAS's applications: no system monitor.
  return scoutra::NewScoutraManager(nas, nasstatus::NewNasStatusManager(nas, nullptr));
}

}  // namespace zuvevemcp
