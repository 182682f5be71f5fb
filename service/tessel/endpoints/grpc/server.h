// The internal application service "meridia.AppService": the MCP side
// records its audit and security events through AddLog. Served in-process
// only, through the management service's GrpcListener (listener.h).
#pragma once

#include <cstdint>
#include <vector>

namespace tesselmodels {
class TesselGrpcAdapter;
}

namespace tesselgrpc {

// Builds the process-wide server (no transport security) with the sample
// application table, and hands it to adapter.GetGrpcListener(). Ends the
// process ("Server exited with error: ...") when the server cannot be
// built or there is no listener. REQUIRES: `adapter` outlives the server
// (until StopServer). A second call while a server runs only logs.
void StartServer(tesselmodels::TesselGrpcAdapter& adapter);

// Shuts the server down at once (calls in progress are cancelled) when one
// was started. Safe to call more than once.
void StopServer();

// The 95th and 50th percentile of a set of latencies: element floor(0.95*n)
// (capped at n-1) and floor(0.5*n) of the sorted values; 0 and 0 for none.
struct Percentiles {
  int64_t p95 = 0;
  int64_t p50 = 0;
};
Percentiles ComputePercentiles(std::vector<int64_t> latencies);

}  // namespace tesselgrpc
