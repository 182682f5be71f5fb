// The monitor behind NewSystemMonitor, with the seams its tests and
// benchmarks need: a clock, the interval, and one cycle on demand.
#pragma once

#include "service/zuveve/systemmonitor/systemmonitor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace systemmonitor {

// A moment on the wall clock (timestamps) and the monotonic clock (rates).
struct Instant {
  Time wall{};
  std::chrono::steady_clock::time_point mono{};
};

struct MonitorOptions {
  std::string proc_root = "/proc";
  Duration interval = std::chrono::seconds(60);
  std::function<Instant()> now;  // empty: the system clocks
};

class Monitor : public SystemMonitor {
 public:
  // Runs one sampling cycle on the caller's thread.
  // REQUIRES: the sampling task is not running.
  virtual void CollectAndStoreData() = 0;
};

// As NewSystemMonitor, with options.
std::shared_ptr<Monitor> NewMonitor(const std::string& db_path, const MonitorOptions& options,
                                    errors::ErrorPtr* err);

}  // namespace systemmonitor
