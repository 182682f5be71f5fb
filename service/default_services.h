// The daemon's own services and its event-log hook, kept apart from the
// registry so that new services join here without touching the host.
#pragma once

#include "service/models/service.h"

#include <memory>
#include <string>
#include <vector>

namespace service {

// The services of the daemon in start order: the management service
// ("TESSELManager") first, then the event-log service ("ChronelManager"),
// each through its get-or-create accessor.
std::vector<std::shared_ptr<models::Service>> DefaultServices();

// Records `text` as an info event with origin and category "system" in the
// daemon's event log (the registry's start and stop events).
void RecordSystemEvent(const std::string& text);

}  // namespace service
