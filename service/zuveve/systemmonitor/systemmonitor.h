// The system monitor: samples the load averages and the busiest processes
// from /proc once a minute into the SQLite file "zuveve-sysmon.db", and
// answers the load-history and top-process queries of the status tools.
//
// Stored layout (fixed; rows written by earlier runs must stay readable):
//   process_data(id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT,
//                pid INTEGER, command TEXT, cpu_usage INTEGER,
//                memory_usage INTEGER, io_usage INTEGER,
//                cpu_percentage INTEGER, io_kbs INTEGER, bundlo_name TEXT)
//   loadavg_data(id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT,
//                load1 REAL, load5 REAL, load15 REAL)
// Every timestamp is RFC 3339 in UTC with whole seconds
// ("2025-10-17T03:21:39Z"), one text for all rows of a cycle, so text order
// is time order. Both tables carry an index on timestamp (where it could be
// added); rows are never updated or deleted.
#pragma once

#include "pkg/encoding/encoding.h"
#include "pkg/errors/errors.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace systemmonitor {

using Time = encoding::Time;
using Duration = std::chrono::nanoseconds;

// One stored load sample.
struct LoadAvgData {
  Time Timestamp{};
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
};

// One selected process of a sampling cycle.
struct ProcessData {
  Time Timestamp{};
  int64_t PID = 0;
  std::string Command;
  int64_t CPUUsage = 0;            // cumulative clock ticks (process and reaped children)
  int64_t CPUUsagePercentage = 0;  // share of all CPUs since the last cycle, whole percent
  int64_t MemoryUsage = 0;         // resident set size, kB
  int64_t IOUsage = 0;             // cumulative bytes read plus written
  int64_t IOUsageKBs = 0;          // KiB per second since the last cycle
  std::string BundloName;          // application package, or empty
};

// Rows of a window query. On an error after some rows, both are set.
struct LoadAvgRows {
  std::vector<LoadAvgData> rows;
  errors::ErrorPtr err;
};
struct ProcessRows {
  std::vector<ProcessData> rows;
  errors::ErrorPtr err;
};

class SystemMonitor {
 public:
  virtual ~SystemMonitor() = default;

  // Load samples with end - span <= time <= end, newest first. A zero end
  // (encoding::kZeroTime) is the current time; fractions of a second of the
  // bounds are dropped. A span so long that the start would precede the
  // representable range selects everything up to end.
  virtual LoadAvgRows QueryLoadAvg(Duration span, Time end) = 0;
  // Process rows of the same window, at most `limit` (10 when limit <= 0),
  // ordered by cycle (newest first), then CPU percentage and memory, both
  // largest first.
  virtual ProcessRows QueryTopProcesses(Duration span, Time end, int64_t limit) = 0;

  // Starts the sampling task: one cycle at once, then one per interval.
  // Does nothing when already running or once stopped. Never fails.
  virtual errors::ErrorPtr Start() = 0;
  // Ends the sampling task, waiting for a cycle in progress and for queries
  // in progress, then closes the database; later queries fail. Does nothing
  // when not running. Returns the close error, if any.
  virtual errors::ErrorPtr Stop() = 0;
};

// Opens (creating when missing, mode 0600 with its side files) the database
// at `db_path` in write-ahead mode with synchronous=NORMAL, creates the
// tables and their indexes, and returns a monitor that is not running and
// reads processes below `proc_root`. On failure returns nullptr with *err set
// to one of "error opening database: ...", "error enabling WAL mode: ...",
// "error setting synchronous mode: ...", "error creating process_data table: ...",
// "error creating loadavg_data table: ...". An index that cannot be added
// to an existing file (full disk, another writer's lock) is logged and left
// for the next start.
std::shared_ptr<SystemMonitor> NewSystemMonitor(const std::string& db_path, const std::string& proc_root,
                                                errors::ErrorPtr* err);

// ---- Answers of the status tools

struct LoadAvgMetric {
  std::string Timestamp;  // RFC 3339, daemon's local zone, whole seconds
  double Load1Min = 0;
  double Load5Min = 0;
  double Load15Min = 0;
};

struct LoadAvgResponse {
  std::vector<LoadAvgMetric> Metrics;  // newest first
  int64_t Total = 0;
  int64_t Interval = 0;  // thinning interval in minutes, as passed
};

struct ProcessMetric {
  std::string Timestamp;  // RFC 3339, daemon's local zone, whole seconds
  int64_t PID = 0;
  std::string Command;
  int64_t CPUUsagePercentage = 0;
  int64_t MemoryUsage = 0;
  int64_t IOUsageKBs = 0;
  std::string BundloName;
};

struct TopProcessesResponse {
  std::vector<ProcessMetric> Processes;  // newest cycle first
  int64_t Total = 0;
  int64_t Interval = 0;  // always 0
};

// {"metrics":[{"timestamp","load_1min","load_5min","load_15min"}...],
//  "total","interval"}; an empty list is [], never null.
nlohmann::ordered_json ToJSON(const LoadAvgResponse& r);
// {"processes":[{"timestamp","pid","command","cpu_usage_percentage",
//  "memory_usage","io_usage_kbs","bundlo_name"}...],"total","interval"}.
nlohmann::ordered_json ToJSON(const TopProcessesResponse& r);

struct LoadAvgAnswer {
  LoadAvgResponse response;
  errors::ErrorPtr err;  // "error retrieving load average data: ..."; response empty then
};
struct TopProcessesAnswer {
  TopProcessesResponse response;
  errors::ErrorPtr err;  // "error retrieving top processes data: ..."; response empty then
};

// The load history of the `minutes` before `end` (absent: now), thinned to
// one sample per `interval` minutes when interval > 0: the newest sample is
// kept, then every sample at least `interval` minutes before the last kept
// one. Minutes beyond the representable range are saturated.
LoadAvgAnswer QueryLoadAvg(int64_t minutes, std::optional<Time> end, int64_t interval, SystemMonitor* monitor);

// At most 100 process rows of the `minutes` before `end` (zero: now).
TopProcessesAnswer QueryTopProcesses(int64_t minutes, Time end, SystemMonitor* monitor);

}  // namespace systemmonitor
