// The status tools' view of the samples: windows in minutes, thinning,
// local times, answer records.
#include "pkg/encoding/encoding.h"
#include "service/zuveve/systemmonitor/systemmonitor.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace systemmonitor {
namespace {

// A limit on process rows, not on cycles, so the oldest cycle in an answer may be cut partway.
constexpr int64_t kTopProcessRows = 100;

// minutes x unit, held inside the range of a Duration.
Duration Minutes(int64_t minutes) {
  // The multiplication is checked because signed overflow is undefined. The unit is positive, so
  // the sign of minutes tells which end was passed: 5 minutes fits as it is, while the largest
  // int64 gives Duration::max().
  constexpr Duration unit = std::chrono::minutes(1);
  int64_t ns = 0;
  if (__builtin_mul_overflow(minutes, static_cast<int64_t>(unit.count()), &ns)) {
    return minutes > 0 ? Duration::max() : Duration::min();
  }
  return Duration(ns);
}

// a - b in nanoseconds, exact for any two times.
__int128 Diff(Time a, Time b) {
  // Widened before subtracting, because two int64 times at opposite ends of the range differ by
  // more than an int64 can hold.
  return static_cast<__int128>(a.time_since_epoch().count()) - static_cast<__int128>(b.time_since_epoch().count());
}

}  // namespace

nlohmann::ordered_json ToJSON(const LoadAvgResponse& r) {
  // Made an array up front, so an answer without rows prints [] and not null.
  nlohmann::ordered_json metrics = nlohmann::ordered_json::array();
  for (const LoadAvgMetric& m : r.Metrics) {
    nlohmann::ordered_json j;
    // ordered_json writes members in the order they were inserted, so moving these assignments
    // changes the answer's text.
    j["timestamp"] = m.Timestamp;
    j["load_1min"] = m.Load1Min;
    j["load_5min"] = m.Load5Min;
    j["load_15min"] = m.Load15Min;
    metrics.push_back(std::move(j));
  }
  // Room also for the two members that query_load_avg adds: the metrics are
  // never copied.
  nlohmann::ordered_json out = encoding::OrderedObject(5);
  out["metrics"] = std::move(metrics);
  out["total"] = r.Total;
  out["interval"] = r.Interval;
  return out;
}

nlohmann::ordered_json ToJSON(const TopProcessesResponse& r) {
  nlohmann::ordered_json processes = nlohmann::ordered_json::array();
  for (const ProcessMetric& p : r.Processes) {
    nlohmann::ordered_json j;
    j["timestamp"] = p.Timestamp;
    j["pid"] = p.PID;
    j["command"] = p.Command;
    j["cpu_usage_percentage"] = p.CPUUsagePercentage;
    j["memory_usage"] = p.MemoryUsage;
    j["io_usage_kbs"] = p.IOUsageKBs;
    j["bundlo_name"] = p.BundloName;
    processes.push_back(std::move(j));
  }
  nlohmann::ordered_json out = encoding::OrderedObject(3);
  out["processes"] = std::move(processes);
  out["total"] = r.Total;
  out["interval"] = r.Interval;
  return out;
}

LoadAvgAnswer QueryLoadAvg(int64_t minutes, std::optional<Time> end, int64_t interval, SystemMonitor* monitor) {
  LoadAvgAnswer out;
  if (!monitor) {
    out.err = errors::New("error retrieving load average data: system monitor is not available");
    return out;
  }
  Time end_time = end ? *end : std::chrono::system_clock::now();
  LoadAvgRows rows = monitor->QueryLoadAvg(Minutes(minutes), end_time);
  if (rows.err) {
    out.err = errors::Wrap(rows.err, "error retrieving load average data");
    return out;
  }

  // Points into rows.rows, which must stay alive and unchanged until the answer records are built
  // below.
  std::vector<const LoadAvgData*> kept;
  if (interval > 0) {
    // A row is kept when it lies at least `interval` minutes before the last
    // kept one; the millisecond slack makes "at least" hold for whole-second
    // timestamps.
    const __int128 gap = static_cast<__int128>(interval) * 60'000'000'000 - 1'000'000;
    // Works on rows that come newest first. With interval 15 the gap is 899.999 s: after a row at
    // 06:00:00, one at 05:45:01 (899 s) is dropped and one at 05:45:00 (900 s) is kept. The
    // distance runs from the last kept row, not from the row just before.
    for (const LoadAvgData& row : rows.rows) {
      if (kept.empty() || Diff(kept.back()->Timestamp, row.Timestamp) > gap) kept.push_back(&row);
    }
  } else {
    for (const LoadAvgData& row : rows.rows) kept.push_back(&row);
  }

  for (const LoadAvgData* row : kept) {
    out.response.Metrics.push_back(
        {encoding::FormatRFC3339Local(row->Timestamp), row->Load1, row->Load5, row->Load15});
  }
  // Counts the rows left after thinning, not those the monitor returned.
  out.response.Total = static_cast<int64_t>(out.response.Metrics.size());
  out.response.Interval = interval;
  return out;
}

TopProcessesAnswer QueryTopProcesses(int64_t minutes, Time end, SystemMonitor* monitor) {
  TopProcessesAnswer out;
  if (!monitor) {
    out.err = errors::New("error retrieving top processes data: system monitor is not available");
    return out;
  }
  ProcessRows rows = monitor->QueryTopProcesses(Minutes(minutes), end, kTopProcessRows);
  if (rows.err) {
    out.err = errors::Wrap(rows.err, "error retrieving top processes data");
    return out;
  }
  for (const ProcessData& p : rows.rows) {
    // Positional initialisation: the values must follow the field order of ProcessMetric.
    out.response.Processes.push_back({encoding::FormatRFC3339Local(p.Timestamp), p.PID, p.Command,
                                      p.CPUUsagePercentage, p.MemoryUsage, p.IOUsageKBs, p.BundloName});
  }
  out.response.Total = static_cast<int64_t>(out.response.Processes.size());
  // No thinning is done here, so the interval is reported as 0.
  out.response.Interval = 0;
  return out;
}

}  // namespace systemmonitor
