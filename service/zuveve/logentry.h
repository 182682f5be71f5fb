// The log entry of the MCP service's own code.
#pragma once

#include "pkg/log/log.h"

namespace zuveve {

inline tlog::Entry Log() { return tlog::With("module", "zuveve"); }

}  // namespace zuveve
