// Construction of the tool providers over the NAS session service the MCP
// server object holds, and of the status provider with its system monitor.
#pragma once

#include "service/zuveve/models/models.h"

#include <memory>

namespace systemmonitor {
class SystemMonitor;
}
namespace nasservice {
class NASService;
}

namespace zuvevemcp {

// The shared-folder provider over the given NAS session service (the
// object's own, which is the process-wide one; when null, the process-wide
// one), whose storage, cluster, user and group lookups use that service too.
std::shared_ptr<zuvevemodels::McpEndpoint> NewSharedFolderManager(std::shared_ptr<nasservice::NASService> nas);

// The status provider over the given NAS session service (the object's own,
// which is the process-wide one; when null, the process-wide one, made when
// none exists yet) with the given system monitor, which may be null: the
// load-history and top-process tools then answer without data.
std::shared_ptr<zuvevemodels::McpEndpoint> NewNasStatusManager(std::shared_ptr<nasservice::NASService> nas,
                                                               std::shared_ptr<systemmonitor::SystemMonitor> monitor);

// The user and group provider over the given NAS session service (when
// null, the process-wide one).
std::shared_ptr<zuvevemodels::McpEndpoint> NewUserGroupManager(std::shared_ptr<nasservice::NASService> nas);

// The file-manager and full-text search providers over the given NAS
// session service (when null, the process-wide one).
std::shared_ptr<zuvevemodels::McpEndpoint> NewArkiveManager(std::shared_ptr<nasservice::NASService> nas);
std::shared_ptr<zuvevemodels::McpEndpoint> NewScoutraManager(std::shared_ptr<nasservice::NASService> nas);

}  // namespace zuvevemcp
