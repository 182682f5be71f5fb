// Construction of the tool providers on the daemon's NAS session service.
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

// The status provider over the given NAS session service (the object's own,
// which is the process-wide one; when null, the process-wide one, made when
// none exists yet) with the given system monitor, which may be null: the
// load-history and top-process tools then answer without data.
std::shared_ptr<zuvevemodels::McpEndpoint> NewNasStatusManager(std::shared_ptr<nasservice::NASService> nas,
                                                               std::shared_ptr<systemmonitor::SystemMonitor> monitor);

// The file-manager and full-text search providers over the given NAS
// session service (when null, the process-wide one).
std::shared_ptr<zuvevemodels::McpEndpoint> NewArkiveManager(std::shared_ptr<nasservice::NASService> nas);
std::shared_ptr<zuvevemodels::McpEndpoint> NewScoutraManager(std::shared_ptr<nasservice::NASService> nas);

}  // namespace zuvevemcp
