// Reading the system's and the processes' counters from a /proc tree.
//
// Every number is parsed as a plain decimal and range-checked: text that is
// no number, or a number beyond 64 bits, is an error; sums of counters
// saturate instead of wrapping.
#pragma once

#include "pkg/errors/errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace systemmonitor {

// One reading of the whole system.
struct SystemStats {
  uint64_t TotalCPUTime = 0;  // user+nice+system+idle+iowait+irq+softirq of the "cpu " line, ticks
  uint64_t TotalMemory = 0;   // MemTotal, kB
  int64_t TotalCPUCores = 0;  // "processor" lines of cpuinfo
  double LoadAvg1 = 0;
  double LoadAvg5 = 0;
  double LoadAvg15 = 0;
};

// One process as read in a cycle.
struct ProcessInfo {
  int64_t PID = 0;
  std::string Command;     // command line, else status name, else "[PID n]"
  uint64_t CPUUsage = 0;   // utime+stime+cutime+cstime, ticks
  uint64_t MemoryUsage = 0;  // VmRSS, kB (0 for kernel threads)
  uint64_t IOUsage = 0;    // rchar+wchar, bytes
  std::string BundloName;  // VELTRA_BUNDLO of the environment, or empty
};

// Reads stat, meminfo, cpuinfo and loadavg below proc_root into *out.
// Returns the first file's open or format error; a missing "cpu ",
// "MemTotal:" or "processor" line leaves its value 0.
errors::ErrorPtr GetSystemStats(const std::string& proc_root, SystemStats* out);

// Reads every numeric directory of proc_root as a process, in directory
// order; processes that cannot be read are left out silently.
errors::ErrorPtr TraverseProcessUsages(const std::string& proc_root, std::vector<ProcessInfo>* out);

// Reads one process. Fails when the process is gone, or its stat, status
// (VmRSS) or io cannot be read or parsed; the command and the package name
// never fail it.
errors::ErrorPtr GetProcessInfo(const std::string& proc_root, int64_t pid, ProcessInfo* out);

// A plain unsigned decimal (digits only) that fits 64 bits, else nullopt
// with *why describing the fault.
std::optional<uint64_t> ParseUint64(std::string_view text, std::string* why);

}  // namespace systemmonitor
